// Building a bundle blob from a folder of page files: the build-time half of the bundle. The
// packer tool runs this over ui/ during the build; tests and benchmarks use it to make bundles of
// their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::bundle {

// One file to pack: its key ("/" + path relative to the folder, "/" as separator) and content.
struct SourceFile {
  std::string key;
  std::string content;
};

// Every regular file under `root`, recursively (symbolic links to files are followed, links to
// folders are not), sorted by key. Errors name the file and carry the system error text.
Result<std::vector<SourceFile>> read_tree(const std::string& root);

struct PackOptions {
  // Brotli quality 0..11. Pages are packed once per build and decoded on every load, so the
  // smallest output wins; the cache below keeps rebuilds cheap.
  int quality = 11;
  // When set, compressed streams are kept here by content hash and quality and reused by the next
  // run; streams this run did not use are removed. A damaged cache file is noticed and replaced.
  std::string cache_dir;
};

struct PackStats {
  std::size_t entries = 0;
  std::size_t original_bytes = 0;
  std::size_t stored_bytes = 0;         // the Brotli streams
  std::size_t stored_uncompressed = 0;  // entries kept as uncompressed meta-blocks
  std::size_t cache_hits = 0;
};

// The blob of `files`. Every file is Brotli-compressed; one that does not shrink is kept as
// uncompressed meta-blocks. Each stream is decoded again and compared with its file before it is
// accepted. HTML files (".html", ".htm") get the hashes of their inline scripts and styles.
// Fails on duplicate or malformed keys (empty, not starting with "/"), a file over 1 GiB, more
// than 65535 inline scripts or styles in one page, a blob over 4 GiB, or a cache that cannot be
// written.
Result<std::string> pack(const std::vector<SourceFile>& files, const PackOptions& options,
                         PackStats* stats = nullptr);

// `bytes` as a Brotli stream (RFC 7932) of uncompressed meta-blocks: a 16-bit window, meta-blocks
// of at most 65536 bytes, then an empty last meta-block.
std::string brotli_stored(std::string_view bytes);

// The text of the inline code of an HTML page, as a browser would check it against the content
// security policy: newlines normalised (CR LF and CR become LF) and NUL characters replaced by
// U+FFFD, as the parser does before a script or style sheet sees its text.
struct InlineCode {
  // <script> elements without "src" whose type makes them run: no type or an empty one, a
  // JavaScript MIME type, "module", "importmap" or "speculationrules". Data blocks (for example
  // type="application/json") never run and are not checked by the policy, so they are left out.
  // Empty scripts are left out too: a browser skips them before the check.
  std::vector<std::string> scripts;
  // <style> elements with no type, an empty one or "text/css".
  std::vector<std::string> styles;
};
InlineCode find_inline_code(std::string_view html);

// The SHA-256 digest of `text`, 32 bytes.
std::string sha256(std::string_view text);

// The policy source for `text`: "'sha256-" + Base64 of its SHA-256 digest + "'".
std::string csp_hash(std::string_view text);

}  // namespace vorna::bundle
