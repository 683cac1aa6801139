#include "update/manifest.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/record.h"
#include "base/url.h"
#include "config/errors.h"

namespace vorna::update {
namespace {

using nlohmann::json;

std::unexpected<Error> bad_manifest(std::string text) {
  return failure(Failure::BadManifest, std::move(text));
}

// The first flaw the record reader found in the manifest: "the update manifest's `<path>`:
// <detail>".
std::unexpected<Error> bad_member(const Record& r) {
  return bad_manifest("the update manifest's `" + r.error()->path + "`: " + r.error()->detail);
}

// `count` decimal digits at `at`; nullopt when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  // This bounds check lets is_rfc3339 ask for fixed positions in a text of any length.
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // "2026" builds up as 2, 20, 202, 2026.
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// `month` must be 1 to 12, since it indexes the table. 2024 and 2000 are leap years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// RFC 3339 section 5.6 date-time, "T" and "Z" in either case.
bool is_rfc3339(std::string_view s) {
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // Having the second's two digits proves at least 19 characters, so the separators below can be
  // indexed without further checks.
  if (!year || !month || !day || !hour || !minute || !second) return false;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return false;
  // The month is tested before days_in_month uses it. Second 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A point must be followed by at least one digit, so "12:00:00.Z" is refused.
    if (at == first) return false;
  }
  // What remains must be the zone alone: "Z" or an offset such as "+02:00". An empty rest fails
  // the size test below, so a time without a zone is refused.
  const std::string_view zone = s.substr(std::min(at, s.size()));
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const auto zone_hour = digits(zone, 1, 2), zone_minute = digits(zone, 4, 2);
  return zone_hour && zone_minute && *zone_hour <= 23 && *zone_minute <= 59;
}

Expected<PlatformFile> read_platform(Record& entry, const std::string& prefix) {
  PlatformFile file;
  file.url = entry.required<std::string>("url");
  if (!entry.ok()) return bad_member(entry);
  const auto parsed = Url::parse(file.url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      parsed->host().empty())
    return bad_manifest("the update manifest's `" + prefix +
                        ".url` is not an http or https address");
  file.signature = entry.required<std::string>("signature");
  file.size = entry.required<std::uint64_t>("size", 1, std::numeric_limits<std::uint64_t>::max(),
                                            "a whole number of bytes above zero");
  if (!entry.ok()) return bad_member(entry);
  return file;
}

std::unexpected<Error> bad_comment(std::string text) {
  return failure(Failure::BadTrustedComment, "the signature's trusted comment " + text);
}

bool is_field_text(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

// Chosen at compile time. The text must match a key under `platforms` and the signature's platform
// field exactly, so changing one breaks updates for that target.
std::string_view this_platform() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return "windows-x86_64";
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
  return "windows-aarch64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform name for this target"
#endif
}

Expected<Version> Version::parse(std::string_view text) {
  Version v;
  v.text_ = std::string(text);
  std::string_view rest = text;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    // An empty part covers "", "1..2" and "1."; the digit tests refuse "-1" and "01". from_chars
    // reports a number beyond 64 bits through ec and stops early on "4a", which leaves `end`
    // short.
    if (part.empty() || part[0] < '0' || part[0] > '9' || (part.size() > 1 && part[0] == '0') ||
        ec != std::errc() || end != part.data() + part.size())
      return failure(Failure::BadVersion,
                     "`" + std::string(text) + "` is not a version (numbers separated by dots)");
    v.parts_.push_back(number);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.parts_.size(), b.parts_.size());
  // For 0.4 against 0.4.0 the third round compares 0 with 0, so they are equal; 0.3.10 against
  // 0.3.9 is decided by 10 > 9.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.parts_.size() ? a.parts_[i] : 0;
    const std::uint64_t y = i < b.parts_.size() ? b.parts_[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

Expected<Manifest> parse_manifest(std::string_view text) {
  auto root = vorna::json::parse_strict(text);
  if (!root) return bad_manifest("the update manifest is not valid JSON (" + root.error() + ")");
  if (!root->is_object()) return bad_manifest("the update manifest is not a JSON object");

  Manifest manifest;
  Record r(*root, "");
  const auto version_text = r.required<std::string>("version");
  if (!r.ok()) return bad_member(r);
  auto version = Version::parse(version_text);
  if (!version)
    return bad_manifest(
        "the update manifest's `version` is not a version (numbers separated by dots)");
  manifest.version = std::move(*version);

  manifest.notes = r.required<std::string>("notes");
  manifest.pub_date = r.required<std::string>("pub_date");
  if (!r.ok()) return bad_member(r);
  if (!is_rfc3339(manifest.pub_date))
    return bad_manifest("the update manifest's `pub_date` is not an RFC 3339 date and time");

  const json* platforms = r.find("platforms", true);
  if (platforms && !platforms->is_object())
    r.fail("platforms", config::wrong_type_detail(*platforms, "an object"));
  if (!r.ok()) return bad_member(r);
  if (platforms->empty()) return bad_manifest("the update manifest's `platforms` is empty");
  Record entries = r.record("platforms");
  for (const auto& [name, entry] : platforms->items()) {
    Record platform = entries.record(name);
    auto file = read_platform(platform, "platforms." + name);
    if (!file) return std::unexpected(file.error());
    manifest.platforms.emplace(name, std::move(*file));
  }
  return manifest;
}

Expected<Offer> offer_for(const Manifest& manifest, std::string_view platform,
                          const Version& running) {
  // Equal versions are refused too, so a running 0.4.0 gets no offer of 0.4.
  if (manifest.version <= running)
    return failure(Failure::NotNewer, "version " + manifest.version.text() +
                                          " is not newer than the running " + running.text());
  const auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end())
    return failure(Failure::NoPlatform,
                   "no update for this platform (" + std::string(platform) + ")");
  return Offer{manifest.version, manifest.notes, manifest.pub_date, it->second};
}

Expected<TrustedComment> parse_trusted_comment(std::string_view comment) {
  TrustedComment parsed;
  std::string_view rest = comment;
  while (true) {
    // Each single blank ends a field, so a doubled, leading or trailing blank leaves an empty
    // field, which has no colon and is refused. So is an empty comment.
    const std::size_t blank = rest.find(' ');
    const std::string_view field = rest.substr(0, blank);
    // The first colon splits the field; the value may hold more, so "file:a:b" gives key "file"
    // and value "a:b".
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_field_text(field.substr(0, colon)) ||
        !is_field_text(field.substr(colon + 1)))
      return bad_comment("is not key:value fields (`" + std::string(comment) + "`)");
    const std::string key(field.substr(0, colon));
    // emplace leaves an existing key alone and answers false, so a second "version" cannot replace
    // the first.
    if (!parsed.fields.emplace(key, field.substr(colon + 1)).second)
      return bad_comment("names its " + key + " twice");
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // Both keys are proved present here, which is what allows the lookups below to be dereferenced
  // unchecked.
  for (const char* key : {"version", "platform"}) {
    const auto it = parsed.fields.find(std::string_view(key));
    if (it == parsed.fields.end()) return bad_comment(std::string("names no ") + key);
  }
  parsed.version = parsed.fields.find(std::string_view("version"))->second;
  parsed.platform = parsed.fields.find(std::string_view("platform"))->second;
  return parsed;
}

Expected<void> check_trusted_comment(std::string_view comment, const Version& version,
                                     std::string_view platform) {
  auto parsed = parse_trusted_comment(comment);
  if (!parsed) return std::unexpected(parsed.error());
  // Stricter than comparing Versions: a signature for "0.4" does not fit a manifest offering
  // "0.4.0", although the two compare equal.
  if (parsed->version != version.text())
    return failure(Failure::WrongVersion,
                   "the signature is for version " + parsed->version + ", not " + version.text());
  if (parsed->platform != platform)
    return failure(Failure::WrongPlatform, "the signature is for platform " + parsed->platform +
                                               ", not " + std::string(platform));
  return {};
}

}  // namespace vorna::update
