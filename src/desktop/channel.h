// The gate every page-to-native call passes before it reaches the command handler. Both backends
// use it, so the memory backend refuses exactly what the real one refuses.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/errors.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// Is `origin` (a browser-set Origin header, e.g. "app://localhost") the local origin?
bool is_local_origin(std::string_view origin);
// Is a page address on the local origin?
bool is_local_url(std::string_view url);

// The framework's own page commands, answered by carry_out() in protocol.h:
// "plugin:window|show|minimize|set_focus|toggle_maximize|start_dragging|close",
// "plugin:app|name|version", "plugin:event|emit", "plugin:opener|open_url|reveal_item_in_dir" and
// "plugin:notification|notify|is_permission_granted|request_permission".
bool is_framework_command(std::string_view command);

// Refuses the call unless (1) the browser-set Origin is present and is the local origin, (2) the
// calling web view belongs to a window of ours (`label` non-empty), (3) the command exists: one of
// the framework's own or one `names` knows (unset: any), else the unknown-command text, (4) the
// capability of that label grants `command`.
Status admit(const std::optional<std::string>& origin, std::string_view label,
             std::string_view command, const CommandNames& names = {});

// The framework's own answers (config/errors.h), named here for the seam's code.
using config::invalid_argument_text;
using config::missing_key_detail;
using config::unknown_command_text;
using config::wrong_type_detail;

}  // namespace vorna::desktop
