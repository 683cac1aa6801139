// How the updater's checks fail: a kind to branch on and a text for the page. The texts are
// listed with the functions that produce them (minisign.h, manifest.h); callers branch on the
// kind only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorna::update {

enum class Failure {
  // The public key.
  BadKey,  // not a minisign Ed25519 public key
  // The signature.
  BadSignature,    // the signature text is not a minisign signature
  Legacy,          // a legacy signature over the file itself, not over its BLAKE2b-512 hash
  OtherKey,        // made with another key than the configured one
  FileMismatch,    // does not match the file's bytes
  CommentAltered,  // the global signature does not cover this trusted comment
  Crypto,          // the crypto library failed (not the input's fault)
  Read,            // the file to verify could not be read
  // The manifest and what the signature says about the release.
  BadManifest,        // not JSON, a member missing, of the wrong type or with a bad value
  BadVersion,         // a version is not numbers separated by dots
  NoPlatform,         // the manifest has no file for this platform
  NotNewer,           // the offered version is not newer than the running one
  BadTrustedComment,  // the trusted comment is not in the release format
  WrongVersion,       // the signature is for another version than the manifest offers
  WrongPlatform,      // the signature is for another platform's file
  // The transfers.
  Transfer,  // the server could not be reached, answered an error status, stalled or was stopped
  TooLarge,  // the file is larger than the manifest says or than the updater takes
  Write,     // the downloaded file could not be written
};

struct Error {
  Failure kind;
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Expected = std::expected<T, Error>;

std::unexpected<Error> failure(Failure kind, std::string text);

}  // namespace vorna::update
