// The update manifest the updater fetches, the versions it compares, and the trusted comment that
// binds a signed file to the release it belongs to. Pure; any thread.
//
// The manifest is one JSON object (read strictly: a key given twice is refused):
//
//   {
//     "version": "0.4.1",                        numbers separated by dots
//     "notes": "What changed.",                  a text, may be empty
//     "pub_date": "2026-12-14T12:00:00Z",        RFC 3339 date and time
//     "platforms": {                             one member per platform that has a file
//       "linux-x86_64": {
//         "url": "https://example.com/vorna-0.4.1-linux-x86_64",   http or https
//         "signature": "untrusted comment: ...\n...\n",  the whole .minisig file's text
//         "size": 48213504                       bytes, a whole number above zero
//       },
//       "windows-x86_64": { ... }
//     }
//   }
//
// Members not named here are ignored, so a later manifest can add some and older versions still
// read it. scripts/sign-release prints one platform's entry.
//
// The trusted comment of every release signature is space-separated "key:value" fields, values
// without blanks, e.g. "version:0.4.1 platform:linux-x86_64 file:vorna-0.4.1-linux-x86_64".
// "version" and "platform" must be present; other fields ("file") are informational. A file is
// only installed when its signature's version and platform are the ones the manifest offers it
// for: otherwise an old, validly signed release could be offered as a new one (a rollback), or
// another platform's file as ours.
//
// Error texts (kind: text):
//   BadVersion:        "`<text>` is not a version (numbers separated by dots)"
//   BadManifest:       "the update manifest is not valid JSON (<the reader's message>)"
//                      "the update manifest is not a JSON object"
//                      "the update manifest's `<path>`: <the record reader's detail>", for a
//                       member missing or of the wrong type: "missing required key `<key>`",
//                       "invalid type: <found>, expected <a string|an object|a whole number of
//                       bytes above zero>" (base/record.h)
//                      "the update manifest's `version` is not a version (numbers separated by
//                       dots)"
//                      "the update manifest's `pub_date` is not an RFC 3339 date and time"
//                      "the update manifest's `<path>` is not an http or https address"
//                      "the update manifest's `platforms` is empty"
//                      where <path> is e.g. "platforms.linux-x86_64.size"
//   NotNewer:          "version <offered> is not newer than the running <running>"
//   NoPlatform:        "no update for this platform (<platform>)"
//   BadTrustedComment: "the signature's trusted comment is not key:value fields (`<comment>`)"
//                      "the signature's trusted comment names no <version|platform>"
//                      "the signature's trusted comment names its <key> twice"
//   WrongVersion:      "the signature is for version <signed>, not <offered>"
//   WrongPlatform:     "the signature is for platform <signed>, not <platform>"
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "update/failure.h"

namespace vorna::update {

// The manifest's name for the platform this program was built for: "linux-x86_64",
// "linux-aarch64", "windows-x86_64", ...
std::string_view this_platform();

// A release version: numbers separated by dots ("0.3.10"), each a decimal without a sign or a
// leading zero ("0" itself is fine). Versions compare number by number, a missing number counting
// as 0 (so 0.3.10 > 0.3.9 and 0.4 == 0.4.0).
class Version {
 public:
  // Fails with BadVersion.
  static Expected<Version> parse(std::string_view text);

  // The text it was read from.
  const std::string& text() const { return text_; }

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  std::string text_;
  std::vector<std::uint64_t> parts_;
};

struct PlatformFile {
  std::string url;
  std::string signature;  // the .minisig text, checked by the verifier (minisign.h)
  std::uint64_t size = 0;
};

struct Manifest {
  Version version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformFile, std::less<>> platforms;
};

// Reads a manifest; fails with BadManifest.
Expected<Manifest> parse_manifest(std::string_view text);

struct Offer {
  Version version;
  std::string notes;
  std::string pub_date;
  PlatformFile file;
};

// What to download when the manifest offers a version newer than `running` with a file for
// `platform`. Fails with NotNewer (an older or equal version: no update; checked first) or
// NoPlatform.
Expected<Offer> offer_for(const Manifest& manifest, std::string_view platform,
                          const Version& running);

struct TrustedComment {
  std::string version;
  std::string platform;
  std::map<std::string, std::string, std::less<>> fields;  // every field, those two included
};

// Fails with BadTrustedComment.
Expected<TrustedComment> parse_trusted_comment(std::string_view comment);

// Whether a verified signature's trusted comment is for `version` (compared as text: the release
// is named the same everywhere) and `platform`. Fails with BadTrustedComment, WrongVersion or
// WrongPlatform.
Expected<void> check_trusted_comment(std::string_view comment, const Version& version,
                                     std::string_view platform);

}  // namespace vorna::update
