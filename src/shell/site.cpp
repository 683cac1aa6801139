/*
 * Resolves an address a page asks for against that page's own current URL and refuses it when
 * same_site does. The export variant also admits a list of maker origins and reports whether the
 * result lies on one.
 */
#include "shell/site.h"

#include <algorithm>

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

Result<ExportAddress> export_url(desktop::App& app, const std::string& label,
                                 std::string_view address,
                                 const std::vector<std::string>& maker_origins) {
  std::vector<Origin> makers;
  // An origin text that does not parse is left out silently, so its addresses are not admitted as
  // a maker's.
  for (const auto& text : maker_origins)
    if (auto parsed = Url::parse(text)) makers.push_back(parsed->origin());
  auto page = app.url(label);
  if (!page) return fail(page.error());
  auto resolved = same_site(*page, address, makers);
  if (!resolved) return fail(resolved.error());
  bool maker = std::find(makers.begin(), makers.end(), resolved->origin()) != makers.end();
  return ExportAddress{resolved->str(), maker};
}

}  // namespace vorna::shell
