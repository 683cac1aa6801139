// The command table of application mode. A command enters the table together with the code that
// gives it its behaviour; a name outside the table gets the framework's unknown-command answer.
// Loop commands run to completion and answer before dispatch() returns; async and blocking ones
// run on their pool and answer when they finish; later ones start on the loop and answer when
// what they started ends (a save dialog's answer, a download on a thread of its own), holding no
// thread while they wait.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;

enum class RunsOn { Loop, Async, Blocking, Later };

// The answer of a later command: given at most once from any thread (a second answer is
// dropped); one whose every copy goes unanswered (its work dropped at quit) answers "VORNA is
// quitting" as the last copy goes, so the page always hears back.
class Answer {
 public:
  explicit Answer(desktop::Reply reply);
  void operator()(Result<nlohmann::ordered_json> result) const;

 private:
  struct Once;
  std::shared_ptr<Once> once_;
};

// A handler answers a value or an error text; `NoAnswer` for a command that ends the process
// without answering (relaunch).
struct Command {
  RunsOn runs_on;
  // An answer whose member order matters is built as an ordered_json; a json's members go out
  // sorted.
  std::function<Result<nlohmann::ordered_json>(Context&, const desktop::Invocation&)> handler;
  bool answers = true;
  // The largest body a page may send: the channel refuses a larger one, before reading it, with
  // `too_large` (empty: the channel's own text).
  std::size_t body_cap = desktop::kDefaultBodyCap;
  std::string too_large;
  // The JSON body is read strictly (a key given twice is refused), once, by the channel.
  bool strict_json = false;
  // RunsOn::Later: started on the loop thread with the call; answers through the Answer. What it
  // throws before it has answered is answered as a handler's throw is.
  std::function<void(Context&, desktop::Invocation, Answer)> later;
};

class Dispatcher {
 public:
  void add(std::string name, Command command);
  bool has(std::string_view name) const;
  // has() and each command's body cap, as the framework's name check; the dispatcher must outlive
  // it.
  desktop::CommandNames names() const;
  // Loop commands run here; the others go to their pool with the call moved there (the body is
  // never copied; once the pools are closed at quit, they are answered "VORNA is quitting" at
  // once). Whatever a handler throws is answered as "command <name> failed: <what>".
  void dispatch(Context& ctx, desktop::Invocation call, const desktop::Reply& reply) const;

 private:
  std::map<std::string, Command, std::less<>> table_;
};

// Argument conversion inside a handler, through the record reader (base/record.h): a missing key
// or a value of the wrong type is the framework's invalid-argument text for that command and key,
// "invalid args `<key>` for command `<command>`: <detail>", the detail "missing required key
// `<key>`", "invalid type: <found>, expected <a string|a boolean|a number|an array|an object>"
// (arguments that are not an object, or no arguments), or for an array's item
// "<key>[<i>]: invalid type: <found>, expected a string".
Result<std::string> arg_text(const desktop::Invocation& call, std::string_view key);
Result<bool> arg_bool(const desktop::Invocation& call, std::string_view key);
Result<double> arg_number(const desktop::Invocation& call, std::string_view key);
// A key that is absent or null is nullopt; any other non-number is an error.
Result<std::optional<double>> arg_opt_number(const desktop::Invocation& call, std::string_view key);
// A key that is absent or null is the empty text; any other non-text is an error.
Result<std::string> arg_opt_text(const desktop::Invocation& call, std::string_view key);
Result<std::vector<std::string>> arg_texts(const desktop::Invocation& call, std::string_view key);
// The raw value (an error only when missing).
Result<const nlohmann::json*> arg_value(const desktop::Invocation& call, std::string_view key);

// The table of application mode as far as it is built.
Dispatcher application_commands();

}  // namespace vorna::shell
