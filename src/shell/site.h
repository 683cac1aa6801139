// The site a page may reach: addresses of the calling page's own origin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::shell {

// `address` resolved against the current address of the window `label`'s page, accepted only on
// that page's origin. Errors: the framework's text when the page's address cannot be read, "not a
// URL", "not the site's URL". Any thread (the address is read through the framework).
Result<std::string> same_site_url(desktop::App& app, const std::string& label,
                                  std::string_view address);

}  // namespace vorna::shell
