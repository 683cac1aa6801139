// minisign signatures, checked with OpenSSL: Ed25519 over the BLAKE2b-512 hash of a file (the
// prehashed form), plus the global signature that binds the trusted comment to it.
//
// A public key is 42 bytes in Base64: "Ed", the 8-byte key id, the 32-byte Ed25519 key. A minisign
// .pub file is that line after an "untrusted comment: " line. A signature file has four lines:
//
//   untrusted comment: <anything>
//   <Base64 of 74 bytes: "ED" (prehashed) or "Ed" (legacy), the 8-byte key id, the 64-byte
//    Ed25519 signature of BLAKE2b-512(file) (of the file itself when legacy)>
//   trusted comment: <text>
//   <Base64 of the 64-byte Ed25519 signature of (the 64 signature bytes || text)>
//
// Lines end in LF or CRLF; after the fourth line's end nothing may follow. Only prehashed
// signatures are accepted: a legacy one would make the verifier hold the whole file.
//
// Everything here is pure and may run on any thread; one Verifier is used by one thread at a time.
//
// Error texts (kind: text):
//   BadKey:         "the public key is not a minisign key"
//   BadSignature:   "the update's signature is malformed (<what>)", <what> one of:
//                   "it is not four lines", "the first line is not an untrusted comment",
//                   "the second line is not Base64", "the second line is not 74 bytes",
//                   "unknown signature algorithm", "the third line is not a trusted comment",
//                   "the fourth line is not Base64", "the fourth line is not 64 bytes"
//   Legacy:         "the update's signature is not prehashed (a legacy minisign signature)"
//   OtherKey:       "the update is signed with another key (<key id>, not <key id>)", the key ids
//                   in key_id_text's form
//   FileMismatch:   "the update's signature does not match the file"
//   CommentAltered: "the signature's trusted comment was altered"
//   Crypto:         "the signature could not be checked (<the crypto library's message>)"
//   Read:           "cannot read the update: <system error text>"
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "update/failure.h"

namespace vorna::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id: the 8 bytes read as a little-endian number, in 16 upper-case hexadecimal digits.
// minisign names a key by the same number, without leading zeros ("12589DEA76AE5F0" here is
// "012589DEA76AE5F0").
std::string key_id_text(const KeyId& id);

// A public key from the text of a minisign .pub file (the untrusted comment line, then the key
// line) or from its key line alone. White space around the text is ignored. Fails with BadKey.
Expected<PublicKey> parse_public_key(std::string_view text);
// A public key from the Base64 of a whole .pub file, as the application's configuration holds it.
// Fails with BadKey.
Expected<PublicKey> parse_wrapped_public_key(std::string_view base64_text);

struct Signature {
  bool prehashed = false;  // "ED"; "Ed" is legacy
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};
};

// The four lines of a signature file. Fails with BadSignature; a legacy signature is read (its
// refusal is the verifier's).
Expected<Signature> parse_signature(std::string_view text);

// Checks a file against a signature as its bytes arrive:
//
//   auto v = Verifier::start(key, signature_text);   // refuses a bad signature before any byte
//   v->update(chunk); ...                             // as the download delivers them
//   auto comment = v->finish();                       // the trusted comment, or why not
//
// The memory used does not grow with the file. start() answers, in this order, BadSignature,
// Legacy, OtherKey, CommentAltered or Crypto; once it succeeded, trusted_comment() is
// authenticated by the key (the file is not yet). finish() answers FileMismatch or Crypto. A
// moved-from verifier may only be assigned to or destroyed.
class Verifier {
 public:
  static Expected<Verifier> start(const PublicKey& key, std::string_view signature_text);

  Verifier(Verifier&& other) noexcept;
  Verifier& operator=(Verifier&& other) noexcept;
  ~Verifier();

  // The signed trusted comment.
  const std::string& trusted_comment() const;

  // Feeds the next bytes of the file. Any split of the file gives the same result.
  void update(std::string_view bytes);
  // Whether the bytes fed so far are the signed file; answers the trusted comment. Call once: a
  // verifier that has finished answers Crypto ("... (the verifier has finished)") from then on
  // and ignores update().
  Expected<std::string> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The file at `path` read in pieces through a Verifier; answers the trusted comment. Adds Read to
// the errors of Verifier.
Expected<std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                  const std::string& path);

}  // namespace vorna::update
