// The address parser. Input: two texts separated by the first LF, an address and a reference.
// Oracle: an address that parses prints a text that parses again to the same address (and prints
// the same); a reference resolved against it does too; same-origin is symmetric and agrees with
// origin(); same_site answers only addresses of the page's origin.
#include <cstdint>
#include <optional>
#include <string>

#include "base/url.h"
#include "fuzz.h"

namespace {

using vorna::Url;

bool same(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         a.path() == b.path() && a.query() == b.query() && a.fragment() == b.fragment() &&
         a.has_authority() == b.has_authority() && a.str() == b.str();
}

// parse(str(url)) == url.
void check_reparses(const Url& url) {
  const std::string text = url.str();
  const auto again = Url::parse(text);
  if (!again) std::fprintf(stderr, "fuzz: `%s` does not parse again\n", text.c_str());
  FUZZ_CHECK(again.has_value());
  if (!same(url, *again))
    std::fprintf(stderr, "fuzz: `%s` parses again as `%s`\n", text.c_str(), again->str().c_str());
  FUZZ_CHECK(same(url, *again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorna::fuzz::as_text(data, size);
  const std::size_t lf = input.find('\n');
  const std::string_view first = input.substr(0, lf);
  const std::string_view second = lf == std::string_view::npos ? "" : input.substr(lf + 1);

  const auto a = Url::parse(first);
  const auto b = Url::parse(second);
  if (a) check_reparses(*a);
  if (b) check_reparses(*b);
  if (a && b) {
    FUZZ_CHECK(a->same_origin(*b) == b->same_origin(*a));
    FUZZ_CHECK(a->same_origin(*b) == (a->origin() == b->origin()));
    FUZZ_CHECK(a->same_origin(*a));
  }
  if (a) {
    if (const auto resolved = a->resolve(second)) {
      check_reparses(*resolved);
      // An absolute reference resolves to itself.
      if (b) FUZZ_CHECK(same(*resolved, *b));
    }
    if (const auto site = vorna::same_site(first, second)) FUZZ_CHECK(site->same_origin(*a));
  }
  return 0;
}
