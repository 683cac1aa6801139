/*
 * Checks the site bundle from end to end: a small tree of files is written to a temporary folder,
 * read back, packed into one blob, opened and served. The suite packs once and each fixture test
 * opens the shared blob anew, so tests that damage bytes work on copies. Hashes and stored streams
 * are checked against OpenSSL, the Brotli library and a small reader written here, not against the
 * packer's own functions. The last test turns to the bundle linked into the executable and
 * compares it with its source folder.
 */
#include "bundle/bundle.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bundle/embedded.h"
#include "bundle/format.h"
#include "bundle/pack.h"
#include "config/config.h"
#include "support/support.h"

using namespace vorna;
using namespace vorna::bundle;
namespace stdfs = std::filesystem;

namespace {

// The policy form of a SHA-256 digest, computed with OpenSSL alone (its own Base64 too), so that
// a fault in the packer's hashing or encoding cannot hide itself.
std::string openssl_hash(std::string_view text) {
  // The buffer fits the largest digest OpenSSL supports; the call reports the true length through
  // size, which is 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[4 * EVP_MAX_MD_SIZE];
  // The result excludes the closing NUL that the call also writes: 32 bytes give 44 characters.
  int length = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  // The single quotes belong to the policy syntax and are part of the value.
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(length)) + "'";
}

// Keeps the order and any repeats of its input, because callers compare whole lists.
std::vector<std::string> openssl_hashes(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(openssl_hash(t));
  return out;
}

// Bytes no compressor can shrink.
std::string noise(size_t size, uint32_t seed) {
  // The C++ standard fixes this generator's sequence, so a seed gives the same bytes on each run
  // and a failure can be repeated.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Reads a Brotli stream that must consist of uncompressed meta-blocks of at most 65536 bytes and
// an empty last meta-block, and returns their payload. Written from RFC 7932, not from the packer.
std::optional<std::string> stored_payload(std::string_view stream) {
  // Position in bits from the start of the stream; the lambdas below move it on, and payload bytes
  // are skipped by adding eight times their number.
  size_t bit = 0;
  // Takes bits from the lowest of each byte upwards, the first one read becoming the lowest of the
  // value. At the end of the stream it gives nullopt, which equals no number, so the comparisons
  // below treat a cut stream as a mismatch.
  auto read = [&](int width) -> std::optional<uint32_t> {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      if (bit / 8 >= stream.size()) return std::nullopt;
      v |= uint32_t((static_cast<unsigned char>(stream[bit / 8]) >> (bit % 8)) & 1) << i;
    }
    return v;
  };
  // Moves to the next byte boundary and insists that the skipped bits are zero.
  auto zero_to_byte = [&] {
    while (bit % 8 != 0)
      if (read(1) != 0u) return false;
    return true;
  };
  // WBITS: any valid window is acceptable.
  if (read(1) == 1u && read(3) == 0u && read(3) == 1u) return std::nullopt;
  // The window code just read is one, four or seven bits long. Each && goes on only when the code
  // itself does, so the position now is the first bit of the first meta-block.
  std::string payload;
  for (;;) {
    auto last = read(1);
    if (!last) return std::nullopt;
    // The last meta-block must be marked empty, and after its padding the stream must end exactly
    // here; trailing bytes are refused.
    if (*last == 1) {
      if (read(1) != 1u || !zero_to_byte() || bit / 8 != stream.size()) return std::nullopt;
      return payload;
    }
    auto nibbles = read(2);
    if (!nibbles || *nibbles == 3) return std::nullopt;  // 3 would be a metadata block
    // The two-bit field counts the length in half-bytes: 0, 1 and 2 stand for four, five and six
    // of them, or 16, 20 and 24 bits.
    auto length = read(4 * (static_cast<int>(*nibbles) + 4));
    // The length is stored less one, so 65535 means 65536 bytes and still fits into 16 bits. The
    // next bit must say "uncompressed", and the payload begins at a byte boundary.
    if (!length || *length + 1 > 65536 || read(1) != 1u || !zero_to_byte()) return std::nullopt;
    size_t at = bit / 8, size = *length + 1;
    // The bits read so far all lay inside the stream, so the byte position is at most its size and
    // the subtraction cannot wrap.
    if (stream.size() - at < size) return std::nullopt;
    payload.append(stream.substr(at, size));
    bit += 8 * size;
  }
}

std::string brotli_decode(std::string_view stream, size_t size) {
  std::string out(size, '\0');
  // Goes in as the room available and comes back as the bytes written, so a stream that decodes to
  // less than expected is noticed as well.
  size_t got = size;
  auto r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                                   &got, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(got, size);
  return out;
}

// The scripts of the page below, as the browser sees them (CR LF already LF).
const std::vector<std::string> kPageScripts = {
    "first();\nsecond();",
    "import \"./m.js\";",
    "var a = \"<!--\"; var b = \"<script></script>\"; var c = \"-->\";",
    "dup()",
};
// The page has two style elements, but the one of type text/less is not CSS and yields nothing.
const std::vector<std::string> kPageStyles = {"body{color:red}"};

// Each piece holds a parsing trap. Script tags inside a title, comment or textarea are plain text;
// a quoted ">" does not end a tag; an end tag may contain blanks. In the script with "<!--" and
// "<script>", the first "</script>" does not close the element. JSON data, a script with src and
// an empty script give no entry, and the repeated dup() gives one.
const char kPage[] =
    "<!DOCTYPE html>\r\n<html><head><title>a <script>not()</script></title>\r\n"
    "<!-- <script>commented()</script> -->\r\n"
    "<SCRIPT>first();\r\nsecond();</SCRIPT >\r\n"
    "<script type=\"module\" data-note=\"a>b\">import \"./m.js\";</script\n>\n"
    "<script type=application/json>{\"a\":1}</script>\n"
    "<script src=\"/x.js\">ignored()</script>\n"
    "<script type=\"text/javascript\">var a = \"<!--\"; var b = \"<script></script>\"; "
    "var c = \"-->\";</script>\n"
    "<script></script>\n"
    "<style media=screen>body{color:red}</style><style type=\"text/less\">x{}</style>\n"
    "<script>dup()</script><script>dup()</script>\n"
    "</head><body><textarea><script>typed()</script></textarea></body></html>\n";

// Writes `content` to `relative` under `dir`, making the folders on the way.
void write_file(const support::TempDir& dir, const std::string& relative,
                const std::string& content) {
  stdfs::path p = dir / relative;
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A small site written to a temp folder and packed by the packer's own code.
class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Serves as input and as expected output: the keys are bundle keys, the values what serving
    // must return. The set mixes noise that cannot shrink, 2000 equal letters that can, an empty
    // file, a name with a space, an upper-case extension and a name with none.
    files_ = new std::map<std::string, std::string>{
        {"/index.html", "<!doctype html><title>root</title>"},
        {"/app/index.html", kPage},
        {"/legal/terms/index.html", "<!doctype html><p>terms</p>"},
        {"/x.html", "<!doctype html><p>x</p>"},
        {"/Readme.txt", std::string(2000, 'r')},
        {"/my notes.txt", "notes"},
        {"/empty.txt", ""},
        {"/splash/ident.css", "h1{letter-spacing:.2em}"},
        {"/_next/static/chunks/main-1a2b.js", "(()=>{var e=1;})();"},
        {"/data.json", "{\"a\":[1,2,3]}"},
        {"/icon.png", "\x89PNG\r\n\x1a\n" + noise(150000, 7)},
        {"/logos/card.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/fonts/mono.woff2", "wOF2" + noise(3000, 8)},
        {"/tour/a.JPG", noise(900, 9)},
        {"/videos/dark.webm", noise(900, 10)},
        {"/misc/blob.bin", noise(10, 11)},
        {"/misc/LICENSE", "MIT"},
    };
    support::TempDir dir("bundle");
    // Keys begin with a slash; it is cut off here to make the path relative to the folder.
    for (const auto& [key, content] : *files_) write_file(dir, key.substr(1), content);
    // Reading the tree back from disk makes the packer derive the keys from real paths, not from
    // the map above.
    auto sources = read_tree(dir.str());
    ASSERT_TRUE(sources) << sources.error();
    auto blob = pack(*sources, {});
    ASSERT_TRUE(blob) << blob.error();
    blob_ = new std::string(std::move(*blob));
  }
  // Deleting a null pointer does nothing, so this also holds when the set-up stopped before the
  // blob was made.
  static void TearDownTestSuite() {
    delete files_;
    delete blob_;
  }
  // Opening the blob again for each test means no test sees a bundle object that another has used.
  void SetUp() override {
    auto b = Bundle::open(*blob_);
    ASSERT_TRUE(b) << b.error();
    bundle_.emplace(std::move(*b));
  }

  // The blob with one entry's record changed.
  static std::string with_record(std::string_view key, size_t field, uint32_t value) {
    // A copy, because the blob is shared by the whole suite.
    std::string blob = *blob_;
    uint32_t count = format::load32(blob.data() + format::kCountAt);
    for (uint32_t i = 0; i < count; ++i) {
      // Records follow the header directly at a fixed distance. Each one holds the offset and size
      // of its key, the offset counting from the start of the blob.
      char* record = blob.data() + format::kHeaderSize + i * format::kRecordSize;
      std::string_view k(blob.data() + format::load32(record + format::kKeyOffsetAt),
                         format::load32(record + format::kKeySizeAt));
      if (k == key) {
        // The field is a byte offset within the record. Nothing else is adjusted, so the table now
        // contradicts the data, which is what the damage tests need.
        format::store32(record + field, value);
        return blob;
      }
    }
    // The ASSERT macros return without a value and cannot be used here, so the failure is recorded
    // and the unchanged copy handed back.
    ADD_FAILURE() << "no entry " << key;
    return blob;
  }

  static inline std::map<std::string, std::string>* files_ = nullptr;
  static inline std::string* blob_ = nullptr;
  std::optional<Bundle> bundle_;
};

TEST_F(BundleTest, RequestsFallBackToTheRightEntry) {
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"/app/", "/app/index.html"},
      {"/app", "/app/index.html"},
      {"/legal/terms", "/legal/terms/index.html"},
      {"/legal/terms/", "/legal/terms/index.html"},
      {"/x", "/x.html"},
      {"/x.html", "/x.html"},
      {"/splash/ident.css", "/splash/ident.css"},
      {"splash/ident.css", "/splash/ident.css"},
      {"/app/?tab=charts#top", "/app/index.html"},
      {"/x#part?not-a-query", "/x.html"},
      {"/data.json?v=2", "/data.json"},
      {"/my%20notes.txt", "/my notes.txt"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"?q=1", "/index.html"},
      {"#top", "/index.html"},
      {"/nowhere/at/all", "/index.html"},
      {"/legal", "/index.html"},
      {"/my%2", "/index.html"},
      // Keys are case-sensitive.
      {"/Readme.txt", "/Readme.txt"},
      {"/readme.txt", "/index.html"},
      {"/APP/", "/index.html"},
      {"/X", "/index.html"},
  };
  // Query and fragment are cut off and escapes decoded before the lookup. In "/x#part?not-a-query"
  // the fragment starts first, so the question mark is part of it. A path may leave out ".html" or
  // "index.html"; what matches nothing, even the cut escape "/my%2", gets the root page.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = bundle_->serve(c.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->key, c.key);
    EXPECT_TRUE(r->body == files_->at(c.key));
  }
  // find() knows exact keys only: it applies none of the fallbacks of serve() and returns null for
  // a miss.
  EXPECT_EQ(bundle_->find("/readme.txt"), nullptr);
  EXPECT_EQ(bundle_->find("/app/"), nullptr);
  ASSERT_NE(bundle_->find("/app/index.html"), nullptr);
  EXPECT_EQ(bundle_->find("/app/index.html")->key, "/app/index.html");
}

TEST_F(BundleTest, ContentTypeFollowsTheKeyThatAnswered) {
  const struct {
    const char* request;
    const char* type;
  } cases[] = {
      {"/x", "text/html"},  // found as "/x.html"
      {"/legal/terms", "text/html"},
      {"/_next/static/chunks/main-1a2b.js", "text/javascript"},
      {"/splash/ident.css", "text/css"},
      {"/Readme.txt", "text/plain"},
      {"/data.json", "application/json"},
      {"/icon.png", "image/png"},
      {"/tour/a.JPG", "image/jpeg"},
      {"/logos/card.svg", "image/svg+xml"},
      {"/fonts/mono.woff2", "font/woff2"},
      {"/videos/dark.webm", "video/webm"},
      {"/misc/blob.bin", "application/octet-stream"},
      {"/misc/LICENSE", "application/octet-stream"},
  };
  // The type comes from the key that answered, since a request such as "/x" has no extension to go
  // by. Extensions ignore case although keys do not, and a missing or unknown one gives
  // application/octet-stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = bundle_->serve(c.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content_type, c.type);
    // Only pages carry a policy.
    EXPECT_EQ(r->csp.has_value(), std::string_view(c.type) == "text/html");
  }
  EXPECT_EQ(content_type("/a/b.JPEG"), "image/jpeg");
  // Only a dot in the last path segment starts an extension, so the ".b" of the folder does not
  // count.
  EXPECT_EQ(content_type("/a.b/c"), "application/octet-stream");
}

TEST_F(BundleTest, IncompressibleFileIsStoredAsUncompressedMetaBlocks) {
  const std::string& png = files_->at("/icon.png");
  const Entry* e = bundle_->find("/icon.png");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->stored_uncompressed);
  // The file has 150008 bytes, which split into 65536, 65536 and 18936. Equality shows form and
  // content at once, as the reader refuses any compressed block. Comparing inside EXPECT_TRUE
  // keeps the noise out of a failure message.
  EXPECT_TRUE(stored_payload(e->stored) == png);  // three meta-blocks of 65536 bytes at most
  auto r = bundle_->serve("/icon.png");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->body == png);

  // Text that shrinks is compressed, not stored.
  const Entry* text = bundle_->find("/Readme.txt");
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->stored_uncompressed);
  // 2000 equal letters shrink to a small fraction, so the limit of 100 bytes leaves ample room.
  EXPECT_LT(text->stored.size(), 100u);

  // An empty file is a stored stream that decodes to nothing.
  auto empty = bundle_->serve("/empty.txt");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->body, "");
}

TEST(BrotliStored, EverySizeDecodesByteForByte) {
  // The sizes surround the limit of one meta-block: 65536 bytes still fit into one, 65537 need a
  // second for a single byte, and 3 * 65536 + 5 need four. Size 0 leaves only the empty last
  // block.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    std::string bytes = noise(size, static_cast<uint32_t>(size));
    std::string stream = brotli_stored(bytes);
    // The local reader checks the layout of the stream, the library's decoder that real software
    // can read it.
    EXPECT_TRUE(stored_payload(stream) == bytes);
    EXPECT_TRUE(brotli_decode(stream, size) == bytes);
  }
}

TEST_F(BundleTest, PageIsServedWithTheHashesOfItsInlineCode) {
  const Entry* e = bundle_->find("/app/index.html");
  ASSERT_NE(e, nullptr);
  // The lists must match in order as well, and dup() appears once although the page runs it twice.
  EXPECT_EQ(e->script_hashes, openssl_hashes(kPageScripts));
  EXPECT_EQ(e->style_hashes, openssl_hashes(kPageStyles));

  auto r = bundle_->serve("/app/");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->csp);
  EXPECT_EQ(*r->csp, config::csp_header(openssl_hashes(kPageScripts), openssl_hashes(kPageStyles)));
  // The hashes land in script-src itself.
  size_t from = r->csp->find("script-src ");
  ASSERT_NE(from, std::string::npos);
  // Cuts out the one directive, because a hash elsewhere in the policy would not permit a script.
  // If no semicolon follows, find() gives npos and the length exceeds what is left, so substr()
  // takes the rest.
  std::string script_src = r->csp->substr(from, r->csp->find(';', from) - from);
  for (const auto& h : openssl_hashes(kPageScripts))
    EXPECT_NE(script_src.find(h), std::string::npos) << h;

  // A page without inline code gets the plain policy.
  auto plain = bundle_->serve("/x");
  ASSERT_TRUE(plain && plain->csp);
  EXPECT_EQ(*plain->csp, config::csp_header());
}

TEST(InlineCode, FoundAsTheBrowserFindsIt) {
  using List = std::vector<std::string>;
  const struct {
    const char* html;
    List scripts;
    List styles;
  } cases[] = {
      {"<script type=\" text/javascript \">a()</script>", {"a()"}, {}},
      {"<script type=\" \">a()</script>", {}, {}},  // blank type: not a script type
      {"<script type=\"\">a()</script>", {"a()"}, {}},
      {"<script language=javascript>a()</script>", {"a()"}, {}},
      {"<script type=importmap>{\"imports\":{}}</script>", {"{\"imports\":{}}"}, {}},
      {"<script type=\"text/javascript; charset=utf-8\">a()</script>", {}, {}},
      {"<script nomodule>a()</script>", {"a()"}, {}},
      {"<script src=\"\">a()</script>", {}, {}},
      {"<script type=application/json TYPE=module>{}</script>", {}, {}},  // first one counts
      {"<script>a()</script", {}, {}},                                    // never ends: never runs
      {"<script>a()</scripts></script>", {"a()</scripts>"}, {}},
      {"<noscript><script>a()</script></noscript>", {}, {}},
      {"<div title='<script>a()</script>'></div><script>b()</script>", {"b()"}, {}},
      {"<!--><script>a()</script>", {"a()"}, {}},  // "<!-->" is a whole comment
      {"<style type=TEXT/CSS>p{}</style><style>\r</style>", {}, {"p{}", "\n"}},
      {"<style>p{}", {}, {"p{}"}},  // a style sheet at the end of the document still applies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // Blanks around a type name are ignored and an empty type means JavaScript, but a type with a
    // charset parameter does not count. An src attribute rules the inline text out even when it is
    // empty, and a carriage return in a style arrives as a line feed.
    InlineCode code = find_inline_code(c.html);
    EXPECT_EQ(code.scripts, c.scripts);
    EXPECT_EQ(code.styles, c.styles);
  }
  // NUL in script text reaches the script as U+FFFD.
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; as a plain C string the text would end at the
  // NUL.
  InlineCode nul = find_inline_code("<script>a('\0')</script>"s);
  EXPECT_EQ(nul.scripts, List{"a('\xEF\xBF\xBD')"});
}

TEST_F(BundleTest, AnyBytesAsAPathAnswerAnEntry) {
  std::mt19937 rng(42);
  // The array holds a NUL in the middle and one at the end. sizeof counts both, so the choice
  // below can pick either.
  const char kSpecial[] = "/%?#.\0aZ";
  // Lengths run from 0 to 119. About half the characters are separators, escape signs and the
  // like, so the rounds reach the decoding and cutting of paths and not merely the miss at the
  // end. The fixed seed repeats the same paths.
  for (int round = 0; round < 5000; ++round) {
    std::string path(rng() % 120, '\0');
    for (char& c : path)
      c = (rng() % 2) ? kSpecial[rng() % (sizeof kSpecial)] : static_cast<char>(rng());
    auto r = bundle_->serve(path);
    ASSERT_TRUE(r) << r.error();
    // Checked first because at() on the next line throws for an unknown key.
    ASSERT_TRUE(files_->contains(r->key)) << r->key;
    EXPECT_TRUE(r->body == files_->at(r->key));
  }
}

TEST_F(BundleTest, DamagedStreamIsAnErrorNotACrash) {
  const Entry* page = bundle_->find("/app/index.html");
  ASSERT_NE(page, nullptr);
  // The true sizes serve as the base for the wrong ones: half or none of the stream, and one byte
  // more or less than it decodes to.
  const uint32_t size = page->original_size;
  const uint32_t stream = static_cast<uint32_t>(page->stored.size());
  const struct {
    const char* what;
    size_t field;
    uint32_t value;
  } cases[] = {
      {"stream cut in half", format::kDataSizeAt, stream / 2},
      {"stream cut to nothing", format::kDataSizeAt, 0},
      {"claims one byte more", format::kOriginalSizeAt, size + 1},
      {"claims one byte less", format::kOriginalSizeAt, size - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string blob = with_record("/app/index.html", c.field, c.value);
    auto damaged = Bundle::open(blob);
    // Opening succeeds because the changed record still points inside the blob; the contradiction
    // shows only when the entry is decoded.
    ASSERT_TRUE(damaged) << damaged.error();
    auto r = damaged->serve("/app/");
    ASSERT_FALSE(r);
    // Position 0 means the message starts with this text; what follows may differ from case to
    // case.
    EXPECT_EQ(r.error().find("the bundle entry /app/index.html is damaged"), 0u) << r.error();
  }
}

TEST_F(BundleTest, DamagedTableIsRefusedAtOpen) {
  // Used as an offset, the blob's size points just past its last byte. With end - 2 the start is
  // still inside but the data runs out, and with end - 40 the page's five digests of 32 bytes do
  // not fit.
  const size_t end = blob_->size();
  const struct {
    const char* what;
    std::string blob;
  } cases[] = {
      {"empty", ""},
      {"bad magic", "XXXXXXXX" + blob_->substr(8)},
      {"count past the end",
       [] {
         std::string b = *blob_;
         // 2^30 records need more bytes than 32 bits can count, so a bounds check that multiplied
         // in 32 bits could wrap and accept the table.
         format::store32(b.data() + format::kCountAt, 1u << 30);
         return b;
       }()},
      {"key outside", with_record("/x.html", format::kKeyOffsetAt, static_cast<uint32_t>(end))},
      {"data outside",
       with_record("/x.html", format::kDataOffsetAt, static_cast<uint32_t>(end - 2))},
      {"huge size", with_record("/x.html", format::kOriginalSizeAt, 0xFFFFFFFFu)},
      {"hashes outside",
       with_record("/app/index.html", format::kDigestOffsetAt, static_cast<uint32_t>(end - 40))},
      {"key twice",
       [&] {
         // Point "/x.html"'s key at "/index.html"'s.
         std::string b = *blob_;
         uint32_t count = format::load32(b.data() + format::kCountAt);
         char* first = b.data() + format::kHeaderSize;
         // Copies the eight bytes at kKeyOffsetAt from the first record into every later one. All
         // records then name the same key, whichever entry stands first in the table.
         for (uint32_t i = 1; i < count; ++i) {
           char* r = first + i * format::kRecordSize;
           std::memcpy(r + format::kKeyOffsetAt, first + format::kKeyOffsetAt, 8);
         }
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Bundle::open(c.blob);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().find("damaged bundle: "), 0u) << b.error();
  }

  // Random damage and cuts anywhere: open refuses or the bundle answers; it never reads astray
  // (the sanitizer build checks that).
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string blob = *blob_;
    // Every third round cuts the blob at a random length, possibly to nothing; the other rounds
    // flip bits.
    if (round % 3 == 0) {
      blob.resize(rng() % blob.size());
    } else {
      // The span covers the header and 40 records. The site has 17 files, so flips land in the
      // table or in the bytes just after it, where they do more than spoil one stream. The minimum
      // below keeps the index inside a smaller blob.
      size_t table = format::kHeaderSize + 40 * format::kRecordSize;
      for (int k = 0; k < 4; ++k)
        blob[rng() % std::min(table, blob.size())] ^= char(1 << (rng() % 8));
    }
    auto b = Bundle::open(blob);
    if (!b) continue;
    // The result is dropped on purpose: an answer and an error are both fine here, and only a bad
    // memory access would fail the round.
    for (const Entry& e : b->entries()) (void)b->serve(e.key);
  }
}

// The real bundle, as linked into the executable from ui/: the root page sends the browser on to
// the web client, and every entry is exactly the file it came from.
TEST(EmbeddedBundle, HoldsTheFilesOfTheUiFolder) {
  const auto& bundle = embedded();
  ASSERT_TRUE(bundle) << bundle.error();
  // The free serve() answers from the embedded bundle, and an unknown path falls back to the root
  // page there too.
  auto root = serve("/no/such/page");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->key, "/index.html");
  EXPECT_NE(root->body.find("<title>VORNA</title>"), std::string::npos);
  EXPECT_NE(root->body.find("<meta http-equiv=\"refresh\" content=\"0; url=/app/\">"),
            std::string::npos);

  auto sources = read_tree(VORNA_UI_DIR);
  ASSERT_TRUE(sources) << sources.error();
  // Equal counts, together with finding each source file below, show that the bundle holds no
  // entry beyond those of the folder.
  ASSERT_EQ(bundle->entries().size(), sources->size());
  for (const SourceFile& file : *sources) {
    SCOPED_TRACE(file.key);
    const Entry* e = bundle->find(file.key);
    ASSERT_NE(e, nullptr);
    // Decodes the found entry directly, without the request rules of serve(), so a miss cannot be
    // hidden by a fallback to another page.
    auto body = decode(*e);
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(*body == file.content);
  }
}

}  // namespace
