// The gate every page-to-native call passes before it reaches the command handler. Both backends
// use it, so the memory backend refuses exactly what the real one refuses.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// Is `origin` (a browser-set Origin header, e.g. "app://localhost") the local origin?
bool is_local_origin(std::string_view origin);
// Is a page address on the local origin?
bool is_local_url(std::string_view url);

// The framework's own page commands, answered by carry_out() in protocol.h:
// "plugin:window|show|minimize|set_focus|toggle_maximize|start_dragging|close",
// "plugin:app|name|version" and "plugin:event|emit".
bool is_framework_command(std::string_view command);

// Refuses the call unless (1) the browser-set Origin is present and is the local origin, (2) the
// calling web view belongs to a window of ours (`label` non-empty), (3) the command exists: one of
// the framework's own or one `names` knows (unset: any), else the unknown-command text, (4) the
// capability of that label grants `command`.
Status admit(const std::optional<std::string>& origin, std::string_view label,
             std::string_view command, const CommandNames& names = {});

// The framework's own answers.
std::string unknown_command_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail);
// The two details every command's argument reader uses: "missing required key `<key>`" and
// "invalid type: <what was found>, expected <expected>" (found: "null", "a boolean",
// "the integer 7", "the number 1.5", "a string", "an array", "an object").
std::string missing_key_detail(std::string_view key);
std::string wrong_type_detail(const nlohmann::json& found, std::string_view expected);

}  // namespace vorna::desktop
