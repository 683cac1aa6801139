/*
 * Turns an address given by a page into an absolute URL, passing on the error text of whichever
 * step fails first.
 */
#include "shell/site.h"

#include "base/url.h"

namespace vorna::shell {

Result<std::string> same_site_url(desktop::App& app, const std::string& label,
                                  std::string_view address) {
  auto page = app.url(label);
  if (!page) return fail(page.error());
  auto resolved = same_site(*page, address);
  if (!resolved) return fail(resolved.error());
  return resolved->str();
}

}  // namespace vorna::shell
