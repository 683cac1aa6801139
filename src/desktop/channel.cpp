#include "desktop/channel.h"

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

Status admit(const std::optional<std::string>& origin, std::string_view label,
             std::string_view command) {
  std::string cmd(command);
  if (!origin) return fail("command " + cmd + " refused: the request has no origin");
  if (!is_local_origin(*origin))
    return fail("command " + cmd + " refused: the page is not on the app's origin");
  if (label.empty()) return fail("command " + cmd + " refused: the calling window is unknown");
  if (!config::may_invoke(label, true, command))
    return fail("command " + cmd + " not allowed for the window " + std::string(label));
  return ok();
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

}  // namespace vorna::desktop
