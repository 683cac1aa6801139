#include "desktop/openable.h"

#include "base/url.h"

namespace vorna::desktop {

Result<std::string> openable_url(std::string_view text) {
  std::string shown(text);
  auto url = Url::parse(text);
  if (!url) return fail("cannot open " + shown + ": not an absolute URL");
  const std::string& scheme = url->scheme();
  // The parser gives an https or http address a host, or refuses it.
  if (scheme == "https" || scheme == "http" || scheme == "mailto") return url->str();
  return fail("cannot open " + shown + ": only https, http and mailto addresses are opened");
}

}  // namespace vorna::desktop
