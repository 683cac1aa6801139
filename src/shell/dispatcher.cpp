#include "shell/dispatcher.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/thread_rule.h"
#include "config/config.h"
#include "config/errors.h"
#include "shell/context.h"

namespace vorna::shell {

using nlohmann::json;

struct Answer::Once {
  explicit Once(desktop::Reply r) : reply(std::move(r)) {}
  ~Once() { give(fail(std::string(config::kQuittingText))); }
  void give(Result<nlohmann::ordered_json> result) {
    if (answered.exchange(true)) return;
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
    std::string name = call.command;
    if (auto thrown = catch_all([&] { cmd.later(ctx, std::move(call), answer); }))
      answer(fail("command " + name + " failed: " + *thrown));
    return;
  }
  TaskPool& pool = cmd.runs_on == RunsOn::Blocking ? ctx.blocking_pool : ctx.async_pool;
  if (!pool.post([&ctx, &cmd, call = std::move(call), reply] { run(ctx, cmd, call, reply); }))
    reply(fail(std::string(config::kQuittingText)));
}

desktop::CommandNames Dispatcher::names() const {
  return [this](std::string_view name) -> desktop::CommandInfo {
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    return desktop::CommandInfo::taking(it->second.body_cap, it->second.too_large);
  };
}

namespace {

Result<const json*> lookup(const desktop::Invocation& call, std::string_view key) {
  const json* args = call.args.get();
  if (!args || !args->is_object())
    return fail(
        config::invalid_argument_text(call.command, key, "the arguments are not an object"));
  auto it = args->find(std::string(key));
  if (it == args->end())
    return fail(config::invalid_argument_text(call.command, key, config::missing_key_detail(key)));
  return &*it;
}

std::string wrong_type(const desktop::Invocation& call, std::string_view key, const json& v,
                       std::string_view want) {
  return config::invalid_argument_text(call.command, key, config::wrong_type_detail(v, want));
}

}  // namespace

Result<const json*> arg_value(const desktop::Invocation& call, std::string_view key) {
  return lookup(call, key);
}

Result<std::string> arg_text(const desktop::Invocation& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(wrong_type(call, key, **v, "a string"));
  return (*v)->get<std::string>();
}

Result<bool> arg_bool(const desktop::Invocation& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(wrong_type(call, key, **v, "a boolean"));
  return (*v)->get<bool>();
}

Result<double> arg_number(const desktop::Invocation& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_number()) return fail(wrong_type(call, key, **v, "a number"));
  return (*v)->get<double>();
}

Result<std::optional<double>> arg_opt_number(const desktop::Invocation& call,
                                             std::string_view key) {
  const json* args = call.args.get();
  if (args && args->is_object()) {
    auto it = args->find(std::string(key));
    if (it == args->end() || it->is_null()) return std::optional<double>{};
    if (!it->is_number()) return fail(wrong_type(call, key, *it, "a number"));
    return std::optional<double>(it->get<double>());
  }
  return fail(config::invalid_argument_text(call.command, key, "the arguments are not an object"));
}

Result<std::vector<std::string>> arg_texts(const desktop::Invocation& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) return fail(wrong_type(call, key, **v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return fail(wrong_type(call, key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vorna::shell
