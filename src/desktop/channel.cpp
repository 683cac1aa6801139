#include "desktop/channel.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "config/config.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

const std::string* Invocation::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

bool is_local_origin(std::string_view origin) { return origin == config::kLocalOrigin; }

bool is_local_url(std::string_view url) {
  auto parsed = Url::parse(url);
  auto local = Url::parse(config::kLocalOrigin);
  return parsed && local && parsed->same_origin(*local);
}

bool is_framework_command(std::string_view command) {
  static constexpr std::string_view kOwn[] = {
      "plugin:window|show",          "plugin:window|minimize",       "plugin:window|set_focus",
      "plugin:window|toggle_maximize", "plugin:window|start_dragging", "plugin:window|close",
      "plugin:app|name",             "plugin:app|version",           "plugin:event|emit"};
  for (auto own : kOwn)
    if (command == own) return true;
  return false;
}

Status admit(const std::optional<std::string>& origin, std::string_view label,
             std::string_view command, const CommandNames& names) {
  std::string cmd(command);
  if (!origin) return fail("command " + cmd + " refused: the request has no origin");
  if (!is_local_origin(*origin))
    return fail("command " + cmd + " refused: the page is not on the app's origin");
  if (label.empty()) return fail("command " + cmd + " refused: the calling window is unknown");
  if (names && !is_framework_command(command) && !names(command)) return fail(unknown_command_text(command));
  if (!config::may_invoke(label, true, command))
    return fail("command " + cmd + " not allowed for the window " + std::string(label));
  return ok();
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_key_detail(std::string_view key) {
  return "missing required key `" + std::string(key) + "`";
}

std::string wrong_type_detail(const nlohmann::json& v, std::string_view expected) {
  std::string found;
  if (v.is_null()) found = "null";
  else if (v.is_boolean()) found = "a boolean";
  else if (v.is_number_integer()) found = "the integer " + v.dump();
  else if (v.is_number_float()) found = "the number " + v.dump();
  else if (v.is_string()) found = "a string";
  else if (v.is_array()) found = "an array";
  else found = "an object";
  return "invalid type: " + found + ", expected " + std::string(expected);
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

}  // namespace vorna::desktop
