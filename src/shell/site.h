// The site a page may reach: addresses of the calling page's own origin, and for downloads the
// maker's origins too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::shell {

// `address` resolved against the current address of the window `label`'s page, accepted only on
// that page's origin. Errors: the framework's text when the page's address cannot be read, "not a
// URL", "not the site's URL". Any thread (the address is read through the framework).
Result<std::string> same_site_url(desktop::App& app, const std::string& label,
                                  std::string_view address);

// What save_export may fetch: `address` resolved as same_site_url() does, accepted on the page's
// own origin or on one of `maker_origins` ("scheme://host[:port]"). `maker` tells which: the
// user's token goes to the maker's origins only. Errors as same_site_url's. Any thread.
struct ExportAddress {
  std::string url;
  bool maker = false;
};
Result<ExportAddress> export_url(desktop::App& app, const std::string& label,
                                 std::string_view address,
                                 const std::vector<std::string>& maker_origins);

}  // namespace vorna::shell
