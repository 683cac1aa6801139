// The minisign readers of the updater. Input: a signature file's text (or a public key's).
// Oracle: an accepted signature prints as text that reads back to the same fields; the trusted
// comment holds no line break; the verifier holds a throwaway key that signed one file (its
// signature is the "genuine" seed), so it takes a text only when the signature bytes and trusted
// comment are exactly those (a forged or altered one is never taken), and then the signed file in
// any split gives the same answer; an accepted public key prints and reads back the same.
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz.h"
#include "update/minisign.h"

namespace {

using namespace vorna::update;

// Made once with `minisign -G` (the secret half was thrown away) and `minisign -S -t ...` over
// kFile; seed corpus file "genuine" holds the signature.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 912B2352A0434978\n"
    "RWR4SUOgUiMrkRjDPjX+36RTUKmSg9SPDgQXJ/WZu4jjaXyS7CoNYx3d\n";
constexpr std::string_view kGenuineSignature =
    "RUR4SUOgUiMrkdp9u0LC2h4FSsDMSroiYglWTGngay8MUtsdt6tg8gah4B3EsE9deMq1Y+"
    "67j6giOZVMqYzWueWaYKtTSCoY"
    "OQc=";
constexpr std::string_view kGenuineComment = "version:1.2.3 platform:linux-x86_64 file:file.bin";
constexpr std::string_view kFile = "a release of forty bytes, more or less.\n";

std::string bytes_of(const auto& array) { return std::string(array.begin(), array.end()); }

bool same(const Signature& a, const Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// The four lines of `s`, CRLF line ends (a comment that ends in CR keeps it).
std::string print(const Signature& s) {
  const std::string sig =
      std::string(s.prehashed ? "ED" : "Ed") + bytes_of(s.key_id) + bytes_of(s.signature);
  return "untrusted comment: printed again\r\n" + vorna::base64::encode(sig) +
         "\r\ntrusted comment: " + s.trusted_comment + "\r\n" +
         vorna::base64::encode(bytes_of(s.global_signature)) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PublicKey key = *parse_public_key(kPublicKey);
  static const Signature genuine =
      *parse_signature("untrusted comment: x\n" + std::string(kGenuineSignature) +
                       "\ntrusted comment: " + std::string(kGenuineComment) +
                       "\nUZIVVP1qEKt9ZXSYw0jJrT92laEVa9gapwZ4jkIkc7GDF7NbXIPPAkmljIo8MQIJ15MfrdNnI"
                       "FmRjeFas8y3Bg==\n");
  const std::string_view text = vorna::fuzz::as_text(data, size);

  const auto parsed = parse_signature(text);
  if (parsed) {
    FUZZ_CHECK(parsed->trusted_comment.find('\n') == std::string::npos);
    const auto again = parse_signature(print(*parsed));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*again, *parsed));
  } else {
    FUZZ_CHECK(parsed.error().kind == Failure::BadSignature);
  }

  auto verifier = Verifier::start(key, text);
  if (verifier) {
    FUZZ_CHECK(parsed.has_value() && parsed->prehashed && parsed->key_id == key.id);
    FUZZ_CHECK(parsed->trusted_comment == kGenuineComment);
    FUZZ_CHECK(parsed->global_signature == genuine.global_signature);
    FUZZ_CHECK(verifier->trusted_comment() == kGenuineComment);
    auto bytewise = Verifier::start(key, text);
    FUZZ_CHECK(bytewise.has_value());
    verifier->update(kFile);
    for (char c : kFile) bytewise->update(std::string_view(&c, 1));
    const auto whole = verifier->finish();
    const auto split = bytewise->finish();
    FUZZ_CHECK(whole.has_value() == split.has_value());
    if (whole) {
      FUZZ_CHECK(parsed->signature == genuine.signature);
      FUZZ_CHECK(*whole == kGenuineComment && *split == kGenuineComment);
    } else {
      FUZZ_CHECK(whole.error() == split.error());
      FUZZ_CHECK(whole.error().kind == Failure::FileMismatch);
    }
  } else if (parsed && parsed->prehashed && parsed->key_id == key.id) {
    FUZZ_CHECK(verifier.error().kind == Failure::CommentAltered ||
               verifier.error().kind == Failure::Crypto);
  }

  if (const auto pub = parse_public_key(text)) {
    const std::string line = "Ed" + bytes_of(pub->id) + bytes_of(pub->key);
    const auto again =
        parse_public_key("untrusted comment: printed again\n" + vorna::base64::encode(line) + "\n");
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->id == pub->id && again->key == pub->key);
  } else {
    FUZZ_CHECK(pub.error().kind == Failure::BadKey);
  }
  return 0;
}
