/*
 * Checks Ed25519 signatures in two stages around a streamed hash. The parsers turn key and
 * signature text into fixed-size arrays, refusing a decoded part of the wrong length before
 * copying from it. Verifier::start runs the checks that need no file bytes and leaves a hash
 * context in the heap-held State; update feeds that context, and finish closes it and verifies the
 * digest. verify_file drives the same sequence over a descriptor. A signature that does not match
 * is kept apart from a failure inside OpenSSL.
 */
#include "update/minisign.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"

namespace vorna::update {
namespace {

using PkeyPtr = UniquePtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = UniquePtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using MdPtr = UniquePtr<EVP_MD, EVP_MD_free>;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kChunk = 64 * 1024;

// The oldest error OpenSSL queued on this thread (the queue is emptied): the root cause.
std::unexpected<Error> crypto_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string detail = "no details";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    detail = buf;
  }
  return failure(Failure::Crypto, "the signature could not be checked (" + detail + ")");
}

std::unexpected<Error> malformed(std::string_view what) {
  return failure(Failure::BadSignature,
                 "the update's signature is malformed (" + std::string(what) + ")");
}

std::unexpected<Error> bad_key() {
  return failure(Failure::BadKey, "the public key is not a minisign key");
}

// Drops a single CR, so LF and CRLF files parse alike; a second CR would stay in the line.
std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Reads exactly N bytes whatever the length of `from`, so callers check the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

// Ed25519 over `message`: whether `signature` verifies under `key`.
Expected<bool> ed25519_verifies(EVP_PKEY* key, const std::array<std::uint8_t, 64>& signature,
                                std::string_view message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and takes the message in
  // one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
    return crypto_failure();
  const int r =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 1 is a match, 0 a mismatch, and a negative result an error in the check itself.
  if (r == 1) return true;
  if (r == 0) {
    // A mismatch is an answer, not an error: its queue entry is dropped so that a later
    // crypto_failure() does not report it.
    ERR_clear_error();
    return false;
  }
  return crypto_failure();
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // Bytes are reversed before the hex conversion, not the digits after it: F0 E5 6A A7 DE 89 25 01
  // becomes "012589DEA76AE5F0".
  std::string little(id.begin(), id.end());
  std::reverse(little.begin(), little.end());
  return text::ascii_upper(text::hex(little));
}

Expected<PublicKey> parse_public_key(std::string_view text) {
  // Trimming first removes the final line end, so a newline found below really separates two
  // lines.
  text = text::trim_space(text);
  const std::size_t eol = text.find('\n');
  std::string_view line = text;
  if (eol != std::string_view::npos) {
    if (!text.starts_with(kUntrusted)) return bad_key();
    line = text.substr(eol + 1);
    if (line.find('\n') != std::string_view::npos) return bad_key();
  }
  const auto bytes = base64::decode(without_cr(line));
  // 42 is 2 + 8 + 32: the tag, the id at offset 2 and the key at offset 10. The tag's case
  // matters, so "ED" is refused here.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) return bad_key();
  PublicKey key;
  copy_bytes(key.id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Expected<PublicKey> parse_wrapped_public_key(std::string_view base64_text) {
  const auto file = base64::decode(text::trim_space(base64_text));
  // The file, not a bare key line: a bare line is Base64 itself and would decode to binary.
  if (!file || !file->starts_with(kUntrusted)) return bad_key();
  return parse_public_key(*file);
}

Expected<Signature> parse_signature(std::string_view text) {
  // Only one final LF is dropped. A second one leaves an empty fifth line, which the count below
  // refuses.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t eol = text.find('\n');
    // On the last line `eol` is npos and substr takes the rest, so empty text still yields one
    // empty line. The views point into the caller's text.
    lines.push_back(without_cr(text.substr(0, eol)));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  // The fixed indexes below rely on this count.
  if (lines.size() != 4) return malformed("it is not four lines");
  if (!lines[0].starts_with(kUntrusted))
    return malformed("the first line is not an untrusted comment");
  const auto sig = base64::decode(lines[1]);
  if (!sig) return malformed("the second line is not Base64");
  if (sig->size() != 74) return malformed("the second line is not 74 bytes");
  Signature s;
  // Both tags share one layout, so the fields below are filled for a legacy signature too.
  if (sig->starts_with("ED"))
    s.prehashed = true;
  else if (!sig->starts_with("Ed"))
    return malformed("unknown signature algorithm");
  copy_bytes(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(s.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return malformed("the third line is not a trusted comment");
  s.trusted_comment = lines[2].substr(kTrusted.size());
  const auto global = base64::decode(lines[3]);
  if (!global) return malformed("the fourth line is not Base64");
  if (global->size() != 64) return malformed("the fourth line is not 64 bytes");
  copy_bytes(s.global_signature, *global);
  return s;
}

// Kept behind a pointer, so moving a Verifier leaves the contexts and the comment at the same
// address.
struct Verifier::State {
  Signature signature;
  PkeyPtr key;
  MdCtxPtr hash;
  bool hash_failed = false;
  bool finished = false;
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&& other) noexcept = default;
Verifier& Verifier::operator=(Verifier&& other) noexcept = default;
// Defined here, like the moves, because unique_ptr needs the complete State to delete it.
Verifier::~Verifier() = default;

Expected<Verifier> Verifier::start(const PublicKey& key, std::string_view signature_text) {
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (!signature->prehashed)
    return failure(Failure::Legacy,
                   "the update's signature is not prehashed (a legacy minisign signature)");
  if (signature->key_id != key.id)
    return failure(Failure::OtherKey, "the update is signed with another key (" +
                                          key_id_text(signature->key_id) + ", not " +
                                          key_id_text(key.id) + ")");

  auto state = std::make_unique<State>();
  state->key.reset(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!state->key) return crypto_failure();

  // The signed message is the 64 raw signature bytes followed by the comment, without its line
  // end. A change to either one therefore fails here as CommentAltered, before any file byte is
  // hashed.
  std::string global_message(signature->signature.begin(), signature->signature.end());
  global_message += signature->trusted_comment;
  const auto global_ok =
      ed25519_verifies(state->key.get(), signature->global_signature, global_message);
  if (!global_ok) return std::unexpected(global_ok.error());
  if (!*global_ok)
    return failure(Failure::CommentAltered, "the signature's trusted comment was altered");

  MdPtr blake(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  state->hash.reset(EVP_MD_CTX_new());
  // The context keeps its own reference to the algorithm, so `blake` may be freed when start()
  // returns.
  if (!blake || !state->hash || EVP_DigestInit_ex(state->hash.get(), blake.get(), nullptr) != 1)
    return crypto_failure();
  state->signature = std::move(*signature);
  return Verifier(std::move(state));
}

const std::string& Verifier::trusted_comment() const { return state_->signature.trusted_comment; }

void Verifier::update(std::string_view bytes) {
  // Once a piece has failed, later ones are skipped: a digest with a gap would belong to different
  // bytes.
  if (state_->finished || state_->hash_failed || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->hash.get(), bytes.data(), bytes.size()) != 1)
    state_->hash_failed = true;  // reported by finish(), with the library's queued error
}

Expected<std::string> Verifier::finish() {
  if (state_->finished)
    return failure(Failure::Crypto,
                   "the signature could not be checked (the verifier has finished)");
  // Set before the steps that can fail, so a failed attempt also uses up the verifier; the hash
  // context cannot be continued after its final step.
  state_->finished = true;
  if (state_->hash_failed) return crypto_failure();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->hash.get(), digest, &length) != 1) return crypto_failure();
  // The digest itself is the Ed25519 message, so memory use stays constant for a file of any size.
  const auto ok = ed25519_verifies(state_->key.get(), state_->signature.signature,
                                   std::string_view(reinterpret_cast<const char*>(digest), length));
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return failure(Failure::FileMismatch, "the update's signature does not match the file");
  return state_->signature.trusted_comment;
}

Expected<std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                  const std::string& path) {
  // Started before the file is opened, so a bad signature is reported even when the path cannot be
  // read.
  auto verifier = Verifier::start(key, signature_text);
  if (!verifier) return std::unexpected(verifier.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(Failure::Read, "cannot read the update: " + errno_text(errno));
  std::vector<char> buffer(kChunk);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return failure(Failure::Read, "cannot read the update: " + errno_text(errno));
    }
    // Zero means end of file. An empty file never reaches update() and is checked as the hash of
    // no bytes.
    if (n == 0) break;
    verifier->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return verifier->finish();
}

}  // namespace vorna::update
