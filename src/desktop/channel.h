// The gate every page-to-native call passes before it reaches the command handler. Both backends
// use it, so the memory backend refuses exactly what the real one refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::desktop {

// Is `origin` (a browser-set Origin header, e.g. "app://localhost") the local origin?
bool is_local_origin(std::string_view origin);
// Is a page address on the local origin?
bool is_local_url(std::string_view url);

// Refuses the call unless (1) the browser-set Origin is present and is the local origin, (2) the
// calling web view belongs to a window of ours (`label` non-empty), (3) the capability of that
// label grants `command`.
Status admit(const std::optional<std::string>& origin, std::string_view label,
             std::string_view command);

// The framework's own answers.
std::string unknown_command_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail);

}  // namespace vorna::desktop
