/*
 * Opens a packed blob into an in-memory table and answers request paths from it. Opening checks
 * each record's offsets and sizes once, keeps views into the blob instead of copies, and then
 * builds a hash index over the keys. A request is turned into a key, looked up through a chain of
 * fallbacks, decompressed and given a content type, plus a policy when it is HTML. Nothing decoded
 * is cached, so each request decompresses its entry again.
 */
#include "bundle/bundle.h"

#include <brotli/decode.h>

#include <bit>
#include <functional>
#include <utility>

#include "base/base64.h"
#include "bundle/format.h"
#include "config/config.h"

namespace vorna::bundle {
namespace {

constexpr std::string_view kRootPage = "/index.html";

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key a request path names: without query and fragment, percent-escapes decoded (a broken
// escape stays as written), with a leading "/"; the root page for an empty path.
std::string request_key(std::string_view path) {
  // Cutting comes before decoding, so an escaped "%3F" ends up as a literal "?" in the key and
  // does not start a query.
  path = path.substr(0, path.find_first_of("?#"));
  std::string key = "/";
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::string(kRootPage);
  key.reserve(path.size() + 1);
  for (size_t i = 0; i < path.size(); ++i) {
    int hi, lo;
    // The bound needs two characters after the "%": "/a%20b" gives "/a b", while a trailing "%2"
    // is copied unchanged.
    if (path[i] == '%' && i + 2 < path.size() && (hi = hex_value(path[i + 1])) >= 0 &&
        (lo = hex_value(path[i + 2])) >= 0) {
      key += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      key += path[i];
    }
  }
  return key;
}

// Takes the raw digest bytes, not hex; the single quotes are part of the policy's source syntax.
std::string policy_hash(std::string_view digest) {
  return "'sha256-" + base64::encode(digest) + "'";
}

}  // namespace

std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"txt", "text/plain"},
      {"json", "application/json"}, {"map", "application/json"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"svg", "image/svg+xml"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},        {"webm", "video/webm"},
      {"mp4", "video/mp4"},         {"webp", "image/webp"},       {"gif", "image/gif"},
      {"ico", "image/x-icon"},      {"wasm", "application/wasm"},
  };
  size_t slash = key.rfind('/');
  std::string_view name = key.substr(slash == std::string_view::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".html" alone is not HTML. The limit of 8 also keeps the
  // lower-casing loop inside `ext`.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot - 1 <= 8) {
    char ext[8];
    size_t n = name.size() - dot - 1;
    for (size_t i = 0; i < n; ++i) {
      char c = name[dot + 1 + i];
      ext[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const auto& [extension, type] : kTypes)
      if (extension == std::string_view(ext, n)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> decode(const Entry& entry) {
  std::string body;
  bool good = false;
  const size_t expected = entry.original_size;
  // No zero-filling first: the decoder writes every byte that is kept.
  body.resize_and_overwrite(expected, [&](char* out, size_t) {
    // Passed in as the room available, and set by the decoder to the bytes it wrote.
    size_t size = expected;
    auto result = BrotliDecoderDecompress(entry.stored.size(),
                                          reinterpret_cast<const uint8_t*>(entry.stored.data()),
                                          &size, reinterpret_cast<uint8_t*>(out));
    // A stream that ends early can decode successfully yet be short, so the size is compared too.
    good = result == BROTLI_DECODER_RESULT_SUCCESS && size == expected;
    return good ? size : 0;
  });
  if (!good)
    return fail("the bundle entry " + std::string(entry.key) +
                " is damaged: its Brotli stream does not decode to " + std::to_string(expected) +
                " bytes");
  return body;
}

Result<Bundle> Bundle::open_owned(std::string blob) {
  // The string lives on the heap because the entries hold views into it: moving a short
  // std::string would move its characters and leave those views dangling. Copies of the Bundle
  // share this one blob.
  auto owned = std::make_shared<const std::string>(std::move(blob));
  auto bundle = open(*owned);
  if (bundle) bundle->owned_ = std::move(owned);
  return bundle;
}

Result<Bundle> Bundle::open(std::string_view blob) {
  using namespace format;
  auto damaged = [](std::string what) { return fail("damaged bundle: " + what); };
  if (blob.size() < kHeaderSize || blob.substr(0, kMagic.size()) != kMagic)
    return damaged("no bundle header");
  const uint64_t count = load32(blob.data() + kCountAt);
  // Dividing bounds the count before anything is reserved or read: a blob of 80 bytes has room for
  // (80 - 16) / 32 = 2 records.
  if (count > (blob.size() - kHeaderSize) / kRecordSize) return damaged("the table is cut short");
  // Subtracting avoids a sum that could wrap. In a blob of 100 bytes, offset 90 with size 20 fails
  // because 20 > 10.
  auto inside = [&](uint64_t offset, uint64_t size) {
    return offset <= blob.size() && size <= blob.size() - offset;
  };

  Bundle bundle;
  bundle.entries_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const char* record = blob.data() + kHeaderSize + i * kRecordSize;
    uint32_t key_at = load32(record + kKeyOffsetAt), key_size = load32(record + kKeySizeAt);
    uint32_t data_at = load32(record + kDataOffsetAt), data_size = load32(record + kDataSizeAt);
    uint32_t digests_at = load32(record + kDigestOffsetAt);
    uint16_t scripts = load16(record + kScriptCountAt), styles = load16(record + kStyleCountAt);
    // The order matters: `inside` accepts an empty range at the very end of the blob, so the size
    // must be known to be nonzero before the first byte is read.
    if (!inside(key_at, key_size) || key_size == 0 || blob[key_at] != '/')
      return damaged("entry " + std::to_string(i) + " has no valid key");
    Entry e;
    e.key = blob.substr(key_at, key_size);
    auto where = [&] { return "entry " + std::string(e.key); };
    if (!inside(data_at, data_size)) return damaged(where() + " lies outside the blob");
    e.stored = blob.substr(data_at, data_size);
    e.original_size = load32(record + kOriginalSizeAt);
    // `decode` allocates this many bytes up front, so the limit has to hold before an entry is
    // accepted.
    if (e.original_size > kMaxOriginalSize) return damaged(where() + " claims more than 1 GiB");
    e.stored_uncompressed = (load32(record + kFlagsAt) & kFlagStored) != 0;
    if (!inside(digests_at, uint64_t{kDigestSize} * (scripts + styles)))
      return damaged(where() + " has its hashes outside the blob");
    // One run of digests serves both lists, scripts first: with 2 scripts and 1 style, k = 0 and 1
    // are scripts and k = 2 is the style.
    for (uint32_t k = 0; k < uint32_t{scripts} + styles; ++k) {
      std::string hash = policy_hash(blob.substr(digests_at + k * kDigestSize, kDigestSize));
      (k < scripts ? e.script_hashes : e.style_hashes).push_back(std::move(hash));
    }
    bundle.stored_bytes_ += data_size;
    bundle.entries_.push_back(std::move(e));
  }

  // Open addressing with linear probing, at most half full: about 1.5 probes per lookup.
  const size_t slots = std::bit_ceil(std::max<size_t>(8, 2 * bundle.entries_.size()));
  // The slot count is a power of two so that `mask_` can replace a modulo: 5 entries give
  // bit_ceil(10) = 16 slots and mask 15.
  bundle.slots_.assign(slots, 0);
  bundle.mask_ = slots - 1;
  bundle.hashes_.reserve(bundle.entries_.size());
  for (uint32_t i = 0; i < bundle.entries_.size(); ++i) {
    std::string_view key = bundle.entries_[i].key;
    // `find` runs here on the half-built table, which works because an entry's hash is stored
    // before its slot is filled.
    if (bundle.find(key)) return damaged("the key " + std::string(key) + " appears twice");
    size_t h = hash_key(key);
    bundle.hashes_.push_back(h);
    size_t slot = h & bundle.mask_;
    while (bundle.slots_[slot] != 0) slot = (slot + 1) & bundle.mask_;
    bundle.slots_[slot] = i + 1;
  }
  return bundle;
}

const Entry* Bundle::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const size_t h = hash_key(key);
  // The loop ends because at least half of the slots are empty. It must probe in the same order as
  // the insertion in `open`.
  for (size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
    uint32_t index = slots_[slot];
    if (index == 0) return nullptr;
    const Entry& e = entries_[index - 1];
    // Comparing the full hashes first spares most key comparisons when different keys share a
    // probe run.
    if (hashes_[index - 1] == h && e.key == key) return &e;
  }
}

Result<Response> Bundle::serve(std::string_view request_path) const {
  std::string key = request_key(request_path);
  const Entry* entry = find(key);
  // For "/about" the tries are "/about", "/about.html", "/about/index.html" and "/index.html". An
  // unknown path therefore succeeds with the root page, and only the response's key shows it.
  if (!entry) entry = find(key + ".html");
  if (!entry) entry = find(key + (key.ends_with('/') ? "index.html" : "/index.html"));
  if (!entry) entry = find(kRootPage);
  if (!entry) return fail("the bundle has no root page " + std::string(kRootPage));
  auto body = decode(*entry);
  // A damaged entry is reported as an error; the root page does not stand in for it.
  if (!body) return fail(body.error());
  Response response{std::string(entry->key), std::string(content_type(entry->key)),
                    std::move(*body), std::nullopt};
  if (response.content_type == "text/html")
    response.csp = config::csp_header(entry->script_hashes, entry->style_hashes);
  return response;
}

}  // namespace vorna::bundle
