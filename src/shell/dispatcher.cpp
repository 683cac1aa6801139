/*
 * Looks a page's call up by name and runs its handler where RunsOn asks: directly on the loop, in
 * a posted pool task, or started on the loop with an Answer to finish later. What a handler throws
 * becomes an error reply, in run() or in dispatch(). Pool tasks refer to the Context and to the
 * table's own Command, so neither may be destroyed, nor the entry replaced, while tasks are
 * pending. The argument readers at the end share read_arg, which words their errors.
 */
#include "shell/dispatcher.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/thread_rule.h"
#include "config/config.h"
#include "config/errors.h"
#include "shell/context.h"

namespace vorna::shell {

using nlohmann::json;

struct Answer::Once {
  explicit Once(desktop::Reply r) : reply(std::move(r)) {}
  // Does nothing after a real answer, because the flag is then already set.
  ~Once() { give(fail(std::string(config::kQuittingText))); }
  void give(Result<nlohmann::ordered_json> result) {
    // The exchange returns the old value, so of two threads answering at the same moment exactly
    // one sees false and sends.
    if (answered.exchange(true)) return;
    // The destructor comes through here too, and an exception leaving a destructor would end the
    // process.
    if (auto thrown = catch_all([&] { reply(std::move(result)); }))
      std::fprintf(stderr, "an answer could not be sent: %s\n", thrown->c_str());
  }
  desktop::Reply reply;
  std::atomic<bool> answered{false};
};

Answer::Answer(desktop::Reply reply) : once_(std::make_shared<Once>(std::move(reply))) {}

void Answer::operator()(Result<nlohmann::ordered_json> result) const {
  once_->give(std::move(result));
}

void Dispatcher::add(std::string name, Command command) {
  // Adding a name again replaces its earlier command.
  table_[std::move(name)] = std::move(command);
}

bool Dispatcher::has(std::string_view name) const { return table_.find(name) != table_.end(); }

namespace {

// A handler that throws answers the page with an error; the app lives on. A command that ends the
// process without answering still answers when it fails.
void run(Context& ctx, const Command& cmd, const desktop::Invocation& call,
         const desktop::Reply& reply) {
  Result<nlohmann::ordered_json> result = nullptr;
  if (auto thrown = catch_all([&] { result = cmd.handler(ctx, call); }))
    result = fail("command " + call.command + " failed: " + *thrown);
  if (cmd.answers || !result) reply(std::move(result));
}

}  // namespace

void Dispatcher::dispatch(Context& ctx, desktop::Invocation call,
                          const desktop::Reply& reply) const {
  auto it = table_.find(call.command);
  if (it == table_.end()) {
    reply(fail(config::unknown_command_text(call.command)));
    return;
  }
  const Command& cmd = it->second;
  if (cmd.runs_on == RunsOn::Loop) {
    VORNA_THREAD_RULE(ctx.app.on_loop_thread(), "loop commands are dispatched on the loop thread");
    run(ctx, cmd, call, reply);
    return;
  }
  if (cmd.runs_on == RunsOn::Later) {
    VORNA_THREAD_RULE(ctx.app.on_loop_thread(), "later commands are started on the loop thread");
    Answer answer(reply);
    // Copied first, because the call is moved into the handler and the error text below still
    // needs the name.
    std::string name = call.command;
    // If the handler passed on a copy of the answer and then threw, this error is sent first and
    // the copy's later answer is dropped.
    if (auto thrown = catch_all([&] { cmd.later(ctx, std::move(call), answer); }))
      answer(fail("command " + name + " failed: " + *thrown));
    return;
  }
  TaskPool& pool = cmd.runs_on == RunsOn::Blocking ? ctx.blocking_pool : ctx.async_pool;
  // The reply is copied into the task rather than moved, since it is still needed here when post()
  // refuses the task.
  if (!pool.post([&ctx, &cmd, call = std::move(call), reply] { run(ctx, cmd, call, reply); }))
    reply(fail(std::string(config::kQuittingText)));
}

desktop::CommandNames Dispatcher::names() const {
  // The table is searched at each check, so a command added after names() was called is found as
  // well.
  return [this](std::string_view name) -> desktop::CommandInfo {
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    return desktop::CommandInfo::taking(it->second.body_cap, it->second.too_large,
                                        it->second.strict_json);
  };
}

namespace {

// Reads one argument with `read` through the record reader; its first flaw is the framework's
// invalid-argument text for the command and key.
template <class Read>
auto read_arg(const desktop::Invocation& call, Read read)
    -> Result<decltype(read(std::declval<Record&>()))> {
  static const json kNone;  // no body at all reads as null: not an object
  const json* args = call.args.get();
  Record r(args ? *args : kNone, "");
  auto value = read(r);
  // A failed read still returns some value; the record's error decides, and that value is dropped.
  if (!r.ok())
    return fail(config::invalid_argument_text(call.command, r.error()->key, r.error()->text));
  return value;
}

}  // namespace

Result<const json*> arg_value(const desktop::Invocation& call, std::string_view key) {
  // Passing true makes a missing key an error; the type is not checked, so a null that is present
  // comes through as a value.
  return read_arg(call, [&](Record& r) { return r.find(key, true); });
}

Result<std::string> arg_text(const desktop::Invocation& call, std::string_view key) {
  return read_arg(call, [&](Record& r) { return r.required<std::string>(key); });
}

Result<bool> arg_bool(const desktop::Invocation& call, std::string_view key) {
  return read_arg(call, [&](Record& r) { return r.required<bool>(key); });
}

Result<double> arg_number(const desktop::Invocation& call, std::string_view key) {
  return read_arg(call, [&](Record& r) { return r.required<double>(key); });
}

Result<std::optional<double>> arg_opt_number(const desktop::Invocation& call,
                                             std::string_view key) {
  return read_arg(call, [&](Record& r) -> std::optional<double> {
    // Looked up as optional first, so that absence is no error; required() then checks the type.
    // For example null gives nullopt, 5 gives 5.0 and the text "5" gives an error.
    const json* v = r.find(key, false);
    if (!v || v->is_null()) return std::nullopt;
    return r.required<double>(key);
  });
}

Result<std::string> arg_opt_text(const desktop::Invocation& call, std::string_view key) {
  return read_arg(call, [&](Record& r) -> std::string {
    const json* v = r.find(key, false);
    // The caller cannot tell an absent or null key from a text that was sent empty.
    if (!v || v->is_null()) return std::string();
    return r.required<std::string>(key);
  });
}

Result<std::vector<std::string>> arg_texts(const desktop::Invocation& call, std::string_view key) {
  return read_arg(call, [&](Record& r) { return r.required_array<std::string>(key); });
}

}  // namespace vorna::shell
