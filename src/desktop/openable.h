// Which addresses the desktop's opener hands on: the check every backend's opener makes, apart
// from the page protocol so that the Windows layer's cross build has it too.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::desktop {

// The address a page may have opened, as the URL parser writes it: an https or http address (the
// parser refuses one without a host) or a mailto address, the scheme in any letter case. Errors:
// "cannot open <text>: not an absolute URL", "cannot open <text>: only https, http and mailto
// addresses are opened".
Result<std::string> openable_url(std::string_view text);

}  // namespace vorna::desktop
