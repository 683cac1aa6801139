/*
 * Decides whether a page's command call may go on to its handler. admit runs its checks in order
 * and answers with the first refusal, so each later check can count on the earlier ones having
 * passed. The origin helpers compare with the one configured local origin, and the fixed list of
 * framework commands keeps those names from being looked up among the application's.
 */
#include "desktop/channel.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "config/config.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// The match is exact and header names are stored in lower case, so `name` must be lower case too.
// The first match wins; the pointer refers into `headers` and holds only while that list is
// unchanged.
const std::string* Invocation::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

bool is_local_origin(std::string_view origin) { return origin == config::kLocalOrigin; }

// An address carries a path, so it is parsed and compared by origin, unlike the plain string
// comparison above. One that does not parse is not local.
bool is_local_url(std::string_view url) {
  auto parsed = Url::parse(url);
  auto local = Url::parse(config::kLocalOrigin);
  return parsed && local && parsed->same_origin(*local);
}

bool is_framework_command(std::string_view command) {
  static constexpr std::string_view kOwn[] = {"plugin:window|show",
                                              "plugin:window|minimize",
                                              "plugin:window|set_focus",
                                              "plugin:window|toggle_maximize",
                                              "plugin:window|start_dragging",
                                              "plugin:window|close",
                                              "plugin:app|name",
                                              "plugin:app|version",
                                              "plugin:event|emit",
                                              "plugin:opener|open_url",
                                              "plugin:opener|reveal_item_in_dir",
                                              "plugin:notification|notify",
                                              "plugin:notification|is_permission_granted",
                                              "plugin:notification|request_permission"};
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
  // An empty `names` skips this check, and a framework command passes without `names` being
  // called. Either way the capability check below still decides.
  if (names && !is_framework_command(command) && !names(command).known)
    return fail(unknown_command_text(command));
  if (!config::may_invoke(label, true, command))
    return fail("command " + cmd + " not allowed for the window " + std::string(label));
  return ok();
}

}  // namespace vorna::desktop
