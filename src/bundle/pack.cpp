/*
 * Turns page files into one blob of Brotli streams with a record for each key. read_tree() gathers
 * a folder into SourceFile values; pack() sorts and checks them, gets a stream for each from
 * stream_for(), and only then adds up the sizes and fills in the blob. stream_for() tries the
 * cache first and compresses otherwise, and a stream from either source must pass decodes_to()
 * before it is used. The Cache collects the names used during the run, so prune() has to come
 * after the last stream.
 */
#include "bundle/pack.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "base/base64.h"
#include "base/file.h"
#include "base/text.h"
#include "bundle/format.h"

namespace vorna::bundle {
namespace {

namespace stdfs = std::filesystem;

// Bumped whenever the streams written for the same file and quality change meaning.
constexpr std::string_view kCacheVersion = "v1";

// Looks at the last path segment only, so the dot in "/v1.2/readme" does not count. A leading dot
// starts no extension: "/.hidden" gives an empty string, while "/a/Main.min.JS" gives "js".
std::string extension(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view name = key.substr(slash == std::string_view::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_html(std::string_view key) {
  std::string ext = extension(key);
  return ext == "html" || ext == "htm";
}

BrotliEncoderMode mode_for(std::string_view key) {
  static constexpr std::string_view kText[] = {"html", "htm",  "js",  "mjs", "css",
                                               "txt",  "json", "map", "svg", "xml"};
  std::string ext = extension(key);
  if (ext == "woff2") return BROTLI_MODE_FONT;
  if (std::find(std::begin(kText), std::end(kText), ext) != std::end(kText))
    return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

// A window of n bits reaches back 2^n - 16 bytes. For a 100000-byte file the loop stops at 17
// bits: 2^16 - 16 is 65520, too few, and 2^17 - 16 is 131056.
Result<std::string> compress(std::string_view bytes, int quality, BrotliEncoderMode mode) {
  // A window just large enough for the file keeps the decoder's ring buffer small.
  int lgwin = BROTLI_MIN_WINDOW_BITS;
  while (lgwin < BROTLI_MAX_WINDOW_BITS && (size_t{1} << lgwin) - 16 < bytes.size()) ++lgwin;
  size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) capacity = bytes.size() + 1024;
  std::string out(capacity, '\0');
  size_t size = capacity;
  if (!BrotliEncoderCompress(quality, lgwin, mode, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return fail("the Brotli encoder failed");
  out.resize(size);
  return out;
}

// The buffer is exactly as long as the expected text, so a stream that decodes to more cannot
// report success, and the size check catches one that decodes to less. Cut-off or damaged streams
// give false too, so cache files can be passed in unchecked.
bool decodes_to(std::string_view stream, std::string_view expected) {
  std::string buffer(expected.size(), '\0');
  size_t size = buffer.size();
  auto result =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                              reinterpret_cast<uint8_t*>(buffer.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == expected.size() && buffer == expected;
}

Status write_plain(const std::string& path, std::string_view bytes) {
  // Cache files need no flush to disk: a damaged one is noticed and made again.
  std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return fail("cannot write " + temp + ": " + errno_text(errno));
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved before fclose(), which may change it. fclose() can itself fail while writing
  // out buffered bytes; its error counts only if fwrite() had succeeded.
  int code = errno;
  if (std::fclose(f) != 0 && written) {
    written = false;
    code = errno;
  }
  std::error_code ec;
  if (written) stdfs::rename(temp, path, ec);
  if (!written || ec) {
    stdfs::remove(temp, ec);
    return fail("cannot write " + path + ": " + errno_text(written ? EIO : code));
  }
  return ok();
}

struct Cache {
  std::string dir;
  std::set<std::string> used;

  // Names everything that shapes the stream; the window needs no place, as compress() derives it
  // from the content's size. The mode is included because equal bytes under "/a.js" and "/a.bin"
  // are compressed in different modes.
  std::string name(std::string_view content, int quality, BrotliEncoderMode mode) const {
    return vorna::text::hex(sha256(content)) + "-q" + std::to_string(quality) + "-m" +
           std::to_string(static_cast<int>(mode)) + "-" + std::string(kCacheVersion) + ".br";
  }

  // Removes the cache files of earlier runs that this run did not use.
  void prune() const {
    // Files with other endings are left alone. Names in `used` end in ".br", so a leftover
    // ".br.tmp" never counts as used.
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator(dir, ec)) {
      std::string file = item.path().filename().string();
      bool ours = file.ends_with(".br") || file.ends_with(".br.tmp");
      if (ours && !used.contains(file)) stdfs::remove(item.path(), ec);
    }
  }
};

// The Brotli stream of one file, from the cache when it holds a good one.
Result<std::string> stream_for(const SourceFile& file, int quality, Cache* cache,
                               PackStats& stats) {
  BrotliEncoderMode mode = mode_for(file.key);
  std::string path;
  if (cache) {
    std::string name = cache->name(file.content, quality, mode);
    // Recorded before the lookup, so that prune() spares the file whether it is read below or
    // written afresh. Two files with equal content and mode share a name, so the second can be a
    // cache hit even in a first run.
    cache->used.insert(name);
    path = fs::join(cache->dir, name);
    if (auto cached = fs::read_file(path); cached && decodes_to(*cached, file.content)) {
      ++stats.cache_hits;
      return std::move(*cached);
    }
  }
  auto compressed = compress(file.content, quality, mode);
  if (!compressed) return fail(file.key + ": " + compressed.error());
  // Checked before the write, so a stream that fails never enters the cache.
  if (!decodes_to(*compressed, file.content))
    return fail(file.key + ": the compressed stream does not decode to the file");
  if (cache) {
    if (auto written = write_plain(path, *compressed); !written) return fail(written.error());
  }
  return compressed;
}

// `file` points into the vector given to pack(), which must stay alive and unchanged meanwhile.
// The digests are raw bytes; the two counts tell where the scripts end and the styles begin.
struct Packed {
  const SourceFile* file = nullptr;
  std::string stream;
  bool stored = false;
  std::vector<std::string> digests;  // scripts, then styles
  uint16_t scripts = 0;
  uint16_t styles = 0;
};

}  // namespace

Result<std::vector<SourceFile>> read_tree(const std::string& root) {
  std::vector<SourceFile> files;
  std::error_code ec;
  if (!stdfs::is_directory(root, ec))
    return fail("cannot pack " + root + ": " +
                (ec ? errno_text(ec.value()) : std::string("not a folder")));
  stdfs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail("cannot list " + root + ": " + errno_text(ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot list " + root + ": " + errno_text(ec.value()));
    const stdfs::path& path = it->path();
    if (!stdfs::is_regular_file(path, ec)) continue;  // folders, sockets, broken links
    auto content = fs::read_file(path.string());
    if (!content) return fail("cannot read " + path.string() + ": " + content.error());
    // With root "ui", the file "ui/app/index.html" gets the key "/app/index.html".
    std::string relative = path.lexically_relative(root).generic_string();
    files.push_back({"/" + relative, std::move(*content)});
  }
  // A failed increment turns the iterator into the end iterator, which stops the loop as if the
  // listing were complete; this check tells the two apart.
  if (ec) return fail("cannot list " + root + ": " + errno_text(ec.value()));
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string csp_hash(std::string_view text) {
  return "'sha256-" + base64::encode(sha256(text)) + "'";
}

// Each block costs three header bytes and the stream one closing byte. For "hello" the header is 1
// + 1 + 2 + 16 + 1 = 21 bits, padded to the bytes 40 00 10 in hex; the five characters and 03
// follow, nine bytes in all. Empty input skips the loop and gives the single byte 06.
std::string brotli_stored(std::string_view bytes) {
  constexpr size_t kBlock = 65536;
  std::string out;
  out.reserve(bytes.size() + 3 * (bytes.size() / kBlock + 1) + 1);
  uint32_t bits = 0;  // pending bits, least significant first
  int count = 0;
  // At most 21 bits are pending at once, so 32 are enough. A value must fit its width, or it would
  // spill into the next field.
  auto put = [&](uint32_t value, int width) {
    bits |= value << count;
    count += width;
  };
  auto flush_to_byte = [&] {  // pads with zero bits, as the format requires
    for (; count > 0; count -= 8, bits >>= 8) out += static_cast<char>(bits & 0xFF);
    bits = 0;
    count = 0;
  };
  put(0, 1);  // WBITS: a single 0 bit means a 16-bit window
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    size_t length = std::min(kBlock, bytes.size() - at);
    put(0, 1);                                   // ISLAST
    put(0, 2);                                   // MNIBBLES: 4 nibbles
    // A full block of 65536 is stored as 65535, the largest value 16 bits can hold, so kBlock
    // cannot grow without a wider length field.
    put(static_cast<uint32_t>(length - 1), 16);  // MLEN - 1
    put(1, 1);                                   // ISUNCOMPRESSED
    flush_to_byte();
    out.append(bytes.substr(at, length));
  }
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  flush_to_byte();
  return out;
}

Result<std::string> pack(const std::vector<SourceFile>& files, const PackOptions& options,
                         PackStats* stats_out) {
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY)
    return fail("the Brotli quality must be 0 to 11, not " + std::to_string(options.quality));
  // Sorting pointers avoids copying the contents, and puts equal keys side by side for the
  // duplicate check below.
  std::vector<const SourceFile*> order;
  for (const auto& f : files) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const SourceFile* a, const SourceFile* b) { return a->key < b->key; });
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& key = order[i]->key;
    if (key.empty() || key[0] != '/') return fail("a key must begin with \"/\": \"" + key + "\"");
    if (i > 0 && order[i - 1]->key == key) return fail("two files have the key " + key);
    if (order[i]->content.size() > format::kMaxOriginalSize)
      return fail(key + ": larger than 1 GiB");
  }

  std::optional<Cache> cache;
  if (!options.cache_dir.empty()) {
    if (auto made = fs::create_directories(options.cache_dir); !made)
      return fail("cannot make the cache folder " + options.cache_dir + ": " + made.error());
    cache.emplace().dir = options.cache_dir;
  }

  PackStats stats;
  std::vector<Packed> packed;
  packed.reserve(order.size());
  for (const SourceFile* file : order) {
    Packed p;
    p.file = file;
    auto stream = stream_for(*file, options.quality, cache ? &*cache : nullptr, stats);
    if (!stream) return fail(stream.error());
    // Equal size counts as not shrinking. With a cache, the compressed stream stays there, so the
    // next run can reach the same choice without compressing again; the file then counts in both
    // cache_hits and stored_uncompressed.
    if (stream->size() >= file->content.size()) {
      // It does not shrink: keep the bytes as they are, still as a Brotli stream.
      p.stream = brotli_stored(file->content);
      p.stored = true;
      if (!decodes_to(p.stream, file->content))
        return fail(file->key + ": the uncompressed stream does not decode to the file");
      ++stats.stored_uncompressed;
    } else {
      p.stream = std::move(*stream);
    }
    if (is_html(file->key)) {
      InlineCode code = find_inline_code(file->content);
      // The counts go into 16-bit record fields, so this check must come before the casts.
      if (code.scripts.size() > 0xFFFF || code.styles.size() > 0xFFFF)
        return fail(file->key + ": too many inline scripts or styles");
      for (const auto& s : code.scripts) p.digests.push_back(sha256(s));
      for (const auto& s : code.styles) p.digests.push_back(sha256(s));
      p.scripts = static_cast<uint16_t>(code.scripts.size());
      p.styles = static_cast<uint16_t>(code.styles.size());
    }
    ++stats.entries;
    stats.original_bytes += file->content.size();
    stats.stored_bytes += p.stream.size();
    packed.push_back(std::move(p));
  }
  // Reached only when every file has its stream; an earlier failure leaves the cache unpruned, so
  // finished streams can serve the next run.
  if (cache) cache->prune();

  // Lay out header, records, keys, digests, data.
  uint64_t size = format::kHeaderSize + uint64_t{format::kRecordSize} * packed.size();
  for (const auto& p : packed)
    size += p.file->key.size() + p.digests.size() * format::kDigestSize + p.stream.size();
  if (size > std::numeric_limits<uint32_t>::max()) return fail("the bundle would exceed 4 GiB");

  std::string blob(size, '\0');
  blob.replace(0, format::kMagic.size(), format::kMagic);
  format::store32(blob.data() + format::kCountAt, static_cast<uint32_t>(packed.size()));
  // Three cursors, each set to the start of its area. With the keys "/a.js" and "/index.html" and
  // three inline blocks in the page, the digests begin 5 + 11 = 16 bytes after the keys, and the
  // data three times kDigestSize after that.
  uint64_t keys_at = format::kHeaderSize + uint64_t{format::kRecordSize} * packed.size();
  uint64_t digests_at = keys_at;
  for (const auto& p : packed) digests_at += p.file->key.size();
  uint64_t data_at = digests_at;
  for (const auto& p : packed) data_at += p.digests.size() * format::kDigestSize;
  // The record takes the cursors before they move past this entry's bytes. The replace() calls
  // swap equal lengths, so the blob keeps its size.
  for (size_t i = 0; i < packed.size(); ++i) {
    const Packed& p = packed[i];
    char* record = blob.data() + format::kHeaderSize + i * format::kRecordSize;
    format::store32(record + format::kKeyOffsetAt, static_cast<uint32_t>(keys_at));
    format::store32(record + format::kKeySizeAt, static_cast<uint32_t>(p.file->key.size()));
    format::store32(record + format::kDataOffsetAt, static_cast<uint32_t>(data_at));
    format::store32(record + format::kDataSizeAt, static_cast<uint32_t>(p.stream.size()));
    format::store32(record + format::kOriginalSizeAt,
                    static_cast<uint32_t>(p.file->content.size()));
    format::store32(record + format::kDigestOffsetAt, static_cast<uint32_t>(digests_at));
    format::store16(record + format::kScriptCountAt, p.scripts);
    format::store16(record + format::kStyleCountAt, p.styles);
    format::store32(record + format::kFlagsAt, p.stored ? format::kFlagStored : 0);
    blob.replace(keys_at, p.file->key.size(), p.file->key);
    keys_at += p.file->key.size();
    // The area was sized with kDigestSize but the cursor moves by the digest's own length; the two
    // must be equal, or digests would run into the data.
    for (const auto& d : p.digests) {
      blob.replace(digests_at, d.size(), d);
      digests_at += d.size();
    }
    blob.replace(data_at, p.stream.size(), p.stream);
    data_at += p.stream.size();
  }
  if (stats_out) *stats_out = stats;
  return blob;
}

}  // namespace vorna::bundle
