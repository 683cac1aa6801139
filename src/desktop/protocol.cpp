#include "desktop/protocol.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/channel.h"

namespace vorna::desktop {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kBytes = "application/octet-stream";

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

EarlyAnswer refused(std::string text) { return {EarlyAnswer::Kind::Refused, std::move(text), {}}; }
EarlyAnswer invalid(std::string text) { return {EarlyAnswer::Kind::Invalid, std::move(text), {}}; }

// Finite and far from what a window system can place.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < 1e7; }

std::string num(double v) { return fmt::format("{}", v); }

}  // namespace

int EarlyAnswer::status() const {
  switch (kind) {
    case Kind::Preflight:
      return 204;
    case Kind::Refused:
      return 403;
    case Kind::Invalid:
      return 400;
  }
  return 400;
}

std::expected<Invocation, EarlyAnswer> read_call(RawCall call, const CommandNames& names) {
  const std::string& command = call.command;
  if (call.method == "OPTIONS") {
    if (!call.origin || !is_local_origin(*call.origin))
      return std::unexpected(refused("preflight refused"));
    EarlyAnswer preflight{EarlyAnswer::Kind::Preflight, {}, {}};
    preflight.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    const std::string* asked = find_header(call.headers, "access-control-request-headers");
    preflight.headers.emplace_back("Access-Control-Allow-Headers", asked ? *asked : "content-type");
    return std::unexpected(std::move(preflight));
  }
  if (Status gate = admit(call.origin, call.label, command, names); !gate)
    return std::unexpected(refused(gate.error()));
  const std::string* type_header = find_header(call.headers, "content-type");
  std::string type = type_header ? media_type(*type_header) : std::string();
  if (call.method != "POST" || (type != kJson && type != kBytes))
    return std::unexpected(
        refused("command " + command + " refused: not a call through the page API"));
  if (!call.body) return std::unexpected(invalid(call.body.error()));

  Invocation inv;
  inv.raw = type == kBytes;
  if (inv.raw) {
    inv.args = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  } else {
    auto parsed = json::parse(*call.body);
    if (!parsed)
      return std::unexpected(invalid(invalid_argument_text(command, "body", parsed.error())));
    if (!parsed->is_object())
      return std::unexpected(invalid(invalid_argument_text(command, "body", "expected an object")));
    inv.args = std::make_shared<const nlohmann::json>(std::move(*parsed));
  }
  inv.command = std::move(call.command);
  inv.window_label = std::move(call.label);
  inv.origin = std::move(*call.origin);
  inv.page_url = std::move(call.page_url);
  inv.body = std::move(*call.body);
  inv.headers = std::move(call.headers);
  return inv;
}

std::string command_of_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return percent_decode(path);
}

std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return text::ascii_lower(type);
}

Headers answer_headers() {
  return {{"Access-Control-Allow-Origin", std::string(config::kLocalOrigin)},
          {"Cache-Control", "no-store"}};
}

std::string no_answer_text(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

std::string threw_text(std::string_view command, std::string_view what) {
  return "command " + std::string(command) + " failed: " + std::string(what);
}

bool in_framework_family(std::string_view command) {
  return command.starts_with("plugin:window|") || command.starts_with("plugin:app|") ||
         command.starts_with("plugin:event|");
}

namespace {

constexpr std::pair<WindowAction, std::string_view> kActions[] = {
    {WindowAction::Show, "show"},
    {WindowAction::Minimize, "minimize"},
    {WindowAction::SetFocus, "set_focus"},
    {WindowAction::ToggleMaximize, "toggle_maximize"},
    {WindowAction::StartDragging, "start_dragging"},
    {WindowAction::Close, "close"},
};

// The action a "plugin:window|<name>" command names; nullopt: none.
std::optional<WindowAction> window_action_of(std::string_view command) {
  constexpr std::string_view kFamily = "plugin:window|";
  if (!command.starts_with(kFamily)) return std::nullopt;
  command.remove_prefix(kFamily.size());
  for (const auto& [action, name] : kActions)
    if (name == command) return action;
  return std::nullopt;
}

}  // namespace

std::string_view action_name(WindowAction action) {
  for (const auto& [a, name] : kActions)
    if (a == action) return name;
  return {};
}

void carry_out(const Invocation& call, FrameworkHost& host, const CommandHandler& handler,
               Reply reply) {
  const std::string& command = call.command;
  const std::string& label = call.window_label;
  if (auto action = window_action_of(command)) {
    if (*action == WindowAction::Close) {
      reply(nullptr);
      (void)host.window_action(*action, label);
      return;
    }
    Status done = host.window_action(*action, label);
    return done ? reply(nullptr) : reply(fail(done.error()));
  }
  if (command == "plugin:app|name") return reply(host.app_name());
  if (command == "plugin:app|version") return reply(host.app_version());
  if (command == "plugin:event|emit") {
    const nlohmann::json& args = *call.args;
    auto it = args.find("event");
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty())
      return reply(fail(invalid_argument_text(command, "event", "expected a non-empty string")));
    std::string event = it->get<std::string>();
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    reply(nullptr);
    host.emit(event, payload);
    return;
  }
  if (in_framework_family(command) || !handler) return reply(fail(unknown_command_text(command)));
  handler(call, std::move(reply));
}

Status validate(const WindowOptions& o) {
  const std::string& label = o.label;
  if (label.empty()) return fail("a window needs a label");
  if (!o.url.empty() && !Url::parse(o.url))
    return fail("the address of the window " + label + " is not an absolute URL: " + o.url);
  const LogicalSize& size = o.inner_size;
  if (!usable(size.width) || !usable(size.height) || size.width <= 0 || size.height <= 0)
    return fail("invalid size " + num(size.width) + "x" + num(size.height) + " for the window " +
                label);
  if (o.min_inner_size && (!usable(o.min_inner_size->width) || !usable(o.min_inner_size->height) ||
                           o.min_inner_size->width < 0 || o.min_inner_size->height < 0))
    return fail("invalid minimum size for the window " + label);
  if (o.position && (!usable(o.position->x) || !usable(o.position->y)))
    return fail("invalid position for the window " + label);
  return ok();
}

}  // namespace vorna::desktop
