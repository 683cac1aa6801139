// Form data and percent decoding. Oracle: decoding never lengthens a text; a text with no '%'
// decodes to itself; every byte string percent-encoded decodes back to itself; form data made
// of encoded pairs reads back as those pairs; reading a form never gives more text than it read.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "fuzz.h"

namespace {

// The form encoding the decoder undoes: unreserved bytes as they are, a blank as '+', every other
// byte as %XX (upper or lower case digits, chosen by `upper`).
std::string encode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorna::fuzz::as_text(data, size);

  const std::string decoded = vorna::percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size());
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input);
  // %XX with the blank's '+' left out: the plain percent encoding.
  std::string escaped;
  for (unsigned char c : input) {
    escaped += '%';
    escaped += "0123456789ABCDEF"[c >> 4];
    escaped += "0123456789abcdef"[c & 15];
  }
  FUZZ_CHECK(vorna::percent_decode(escaped) == input);

  const auto form = vorna::parse_form(input);
  std::size_t total = 0;
  for (const auto& [key, value] : form) total += key.size() + value.size();
  FUZZ_CHECK(total <= input.size());

  // The input cut into pairs at NUL bytes (key, value, key, value...), encoded, read back.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t k = rest.find('\0');
    std::string key(rest.substr(0, k));
    rest.remove_prefix(k == std::string_view::npos ? rest.size() : k + 1);
    const std::size_t v = rest.find('\0');
    std::string value(rest.substr(0, v));
    rest.remove_prefix(v == std::string_view::npos ? rest.size() : v + 1);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  std::string query;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) query += '&';
    query += encode(pairs[i].first, i % 2 == 0);
    query += '=';
    query += encode(pairs[i].second, i % 2 == 1);
  }
  FUZZ_CHECK(vorna::parse_form(query) == pairs);
  return 0;
}
