// The embedded asset bundle at run time: a read-only table of page files, each a Brotli stream,
// looked up by exact key and decoded when served to a web view of the local origin.
//
// A Bundle is immutable once opened; every const member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::bundle {

struct Entry {
  std::string_view key;     // "/" + the file's path under ui/, matched exactly and case-sensitively
  std::string_view stored;  // the Brotli stream (RFC 7932)
  std::uint32_t original_size = 0;
  bool stored_uncompressed = false;  // the stream is uncompressed meta-blocks
  // HTML pages: the policy sources ("'sha256-<Base64>'") of their inline scripts and styles.
  std::vector<std::string> script_hashes;
  std::vector<std::string> style_hashes;
};

struct Response {
  std::string key;  // the entry that answered, after the fallbacks
  std::string content_type;
  std::string body;
  // HTML pages: the Content-Security-Policy value, the configuration's policy plus the page's
  // inline-code hashes.
  std::optional<std::string> csp;
};

// The content type of a key, by its extension in any case: html text/html, js text/javascript,
// css text/css, txt text/plain, json application/json, png image/png, jpg/jpeg image/jpeg,
// svg image/svg+xml, woff2 font/woff2, webm video/webm, and a few more; anything else
// application/octet-stream.
std::string_view content_type(std::string_view key);

// The entry's bytes. Fails with a clear text when the stream is damaged or does not decode to
// exactly its recorded size.
Result<std::string> decode(const Entry& entry);

class Bundle {
 public:
  // Reads the table of a blob made by the packer; `blob` must outlive the Bundle and all views
  // into it. Every offset and size is checked here, so a damaged blob is an error now and never
  // a read out of bounds later.
  static Result<Bundle> open(std::string_view blob);
  // The same over a blob the Bundle keeps.
  static Result<Bundle> open_owned(std::string blob);

  // The entry with exactly this key, or nullptr. O(1): an open-addressing table built by `open`.
  const Entry* find(std::string_view key) const;

  // Answers a request of the local origin. `request_path` is the URL's path, possibly with a
  // query or fragment (dropped), percent-escapes (decoded) or no leading "/" (added); an empty
  // path means "index.html". The key is tried as it is, then + ".html", then + "/index.html",
  // then the root page "/index.html" answers. Fails only when not even the root page exists or
  // the chosen entry does not decode; any bytes are a valid request.
  Result<Response> serve(std::string_view request_path) const;

  std::span<const Entry> entries() const { return entries_; }
  std::size_t stored_bytes() const { return stored_bytes_; }

 private:
  Bundle() = default;
  std::shared_ptr<const std::string> owned_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> hashes_;   // per entry
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
  std::size_t mask_ = 0;
  std::size_t stored_bytes_ = 0;
};

}  // namespace vorna::bundle
