// The update manifest reader, the version reader and the trusted-comment reader. Input: a
// manifest's text; its first two lines also serve as versions and as trusted comments.
// Oracle: an accepted manifest keeps its contract (a version that reads again, a date and time
// with its fixed shape, at least one platform, every file an http or https address of above zero
// bytes) and, written out again as JSON, reads back the same; versions compare as an order
// (reflexive, antisymmetric, agreeing with ==); a version reads back from its own text; an
// accepted trusted comment names a version and a platform, and its fields written out again read
// back the same.
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/url.h"
#include "fuzz.h"
#include "update/manifest.h"

namespace {

using namespace vorna::update;

void check_comment(std::string_view text) {
  const auto parsed = parse_trusted_comment(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().kind == Failure::BadTrustedComment);
    return;
  }
  FUZZ_CHECK(parsed->fields.at("version") == parsed->version);
  FUZZ_CHECK(parsed->fields.at("platform") == parsed->platform);
  std::string joined;
  for (const auto& [key, value] : parsed->fields) {
    FUZZ_CHECK(key.find_first_of(" :") == std::string::npos);
    FUZZ_CHECK(!key.empty() && !value.empty() && value.find(' ') == std::string::npos);
    joined += (joined.empty() ? "" : " ") + key + ":" + value;
  }
  const auto again = parse_trusted_comment(joined);
  FUZZ_CHECK(again.has_value() && again->fields == parsed->fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorna::fuzz::as_text(data, size);

  if (const auto manifest = parse_manifest(text)) {
    FUZZ_CHECK(!manifest->platforms.empty());
    FUZZ_CHECK(Version::parse(manifest->version.text()).has_value());
    const std::string& date = manifest->pub_date;
    FUZZ_CHECK(date.size() >= 20 && date[4] == '-' && date[7] == '-' && date[13] == ':');
    nlohmann::json out = {{"version", manifest->version.text()},
                          {"notes", manifest->notes},
                          {"pub_date", manifest->pub_date},
                          {"platforms", nlohmann::json::object()}};
    for (const auto& [name, file] : manifest->platforms) {
      const auto url = vorna::Url::parse(file.url);
      FUZZ_CHECK(url && (url->scheme() == "http" || url->scheme() == "https"));
      FUZZ_CHECK(file.size > 0);
      out["platforms"][name] = {
          {"url", file.url}, {"signature", file.signature}, {"size", file.size}};
    }
    const auto again = parse_manifest(out.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->version.text() == manifest->version.text() &&
               again->notes == manifest->notes && again->pub_date == manifest->pub_date);
    FUZZ_CHECK(again->platforms.size() == manifest->platforms.size());
    for (const auto& [name, file] : manifest->platforms) {
      const auto& other = again->platforms.at(name);
      FUZZ_CHECK(other.url == file.url && other.signature == file.signature &&
                 other.size == file.size);
    }
  } else {
    FUZZ_CHECK(manifest.error().kind == Failure::BadManifest);
  }

  const std::size_t lf = text.find('\n');
  const std::string_view first = text.substr(0, lf);
  const std::string_view second = lf == std::string_view::npos ? "" : text.substr(lf + 1);
  const auto a = Version::parse(first);
  const auto b = Version::parse(second.substr(0, second.find('\n')));
  for (const auto* v : {&a, &b}) {
    if (!*v) continue;
    FUZZ_CHECK(((**v) <=> (**v)) == 0);
    const auto again = Version::parse((*v)->text());
    FUZZ_CHECK(again && *again == **v && again->text() == (*v)->text());
  }
  if (a && b) {
    const auto ab = *a <=> *b, ba = *b <=> *a;
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    FUZZ_CHECK((ab == 0) == (*a == *b));
  }
  check_comment(first);
  check_comment(second);
  return 0;
}
