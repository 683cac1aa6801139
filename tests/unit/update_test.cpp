// The updater's trust core: minisign signatures made by the minisign tool itself at test time (a
// throwaway key pair in a temporary folder, never a release key), the manifest reader, version
// order, the trusted comment's binding to the release, and scripts/sign-release.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/fd.h"
#include "base/json.h"
#include "config/config.h"
#include "support/http_server.h"
#include "support/minisign.h"
#include "support/support.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace vorna::update {
namespace {

namespace fsys = std::filesystem;
using support::minisign_sign;
using support::Ran;
using support::read_all;
using support::run;
using support::TempDir;

// Replaces whatever the path held, so a shorter text leaves no tail of a longer one. ASSERT_TRUE
// needs a function that returns void, and when it fails it leaves this helper alone: the calling
// test runs on with the failure recorded.
void write_all(const fsys::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A key pair made by minisign (unencrypted) and its parsed public key.
struct KeyPair {
  // Paths of the two files minisign wrote. Tests hand `sec` to the signing tools and `pub` to
  // minisign's own check, while the code under test gets the parsed `key`.
  fsys::path pub, sec;
  PublicKey key;
};

// A function that returns a value cannot use the ASSERT macros, so a key that does not parse is
// recorded by EXPECT_TRUE and the pair comes back with an empty `key`. The tests that use the pair
// then fail as well, but the first message names the cause.
KeyPair make_keys(const TempDir& dir, const std::string& name) {
  const auto files = support::minisign_keys(dir, name);
  KeyPair pair{files.pub, files.sec, {}};
  auto key = parse_public_key(read_all(pair.pub));
  EXPECT_TRUE(key) << (key ? "" : key.error().text);
  if (key) pair.key = *key;
  return pair;
}

// The same seed gives the same bytes in each run, because the standard fixes the output of
// mt19937. Seed 1 makes the release file and seed 2 a different file of the same length.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// Splits at '\n' without keeping it, and a final newline adds no empty line: "a\nb\n" gives {"a",
// "b"}. A '\r' before the newline stays at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends each line with a newline, the last one too, so it undoes lines_of for a text that ends in a
// newline. Tests rely on this to change one line of a signature and leave the other bytes as they
// were.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The signature line's decoded bytes changed by `edit`, encoded again.
std::string edit_signature_line(const std::string& signature,
                                const std::function<void(std::string&)>& edit) {
  // The second line holds 74 bytes once decoded: 2 of algorithm, 8 of key id and 64 of signature.
  // at() throws on a text without that line, which GoogleTest reports as a failure.
  auto lines = lines_of(signature);
  auto bytes = base64::decode(lines.at(1));
  EXPECT_TRUE(bytes);
  edit(*bytes);
  // Only this line is encoded anew. The trusted comment and the global signature stay as they were
  // signed, so an edit to the signature bytes no longer agrees with the global signature.
  lines[1] = base64::encode(*bytes);
  return join_lines(lines);
}

// Signed into the fixture's signatures and also expected, word for word, from
// scripts/sign-release, so a change to the fields or their order must be made in both places. The
// comment excludes minisign's "trusted comment: " prefix.
constexpr const char* kComment =
    "version:0.4.1 platform:linux-x86_64 file:vorna-0.4.1-linux-x86_64";
// 200017 bytes are three full pieces of 65536 and a last one of 3409, so reading a file covers
// both full pieces and a short final one.
constexpr std::size_t kFileSize = 200 * 1000 + 17;  // several of the verifier's 64 KiB pieces

// Two key pairs, a release file and its signatures, made once for the whole suite.
class Signed : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the keys, and the keys and the file before the
  // signatures. SignRelease and UpdaterTest inherit this function, and GoogleTest runs it again
  // for each of those suites, so each suite has its own folder, keys and file.
  static void SetUpTestSuite() {
    dir_ = new TempDir("update");
    ours_ = new KeyPair(make_keys(*dir_, "ours"));
    other_ = new KeyPair(make_keys(*dir_, "other"));
    file_ = new fsys::path(*dir_ / "vorna-0.4.1-linux-x86_64");
    write_all(*file_, random_bytes(kFileSize, 1));
    signature_ = new std::string(minisign_sign(*dir_, ours_->sec, *file_, kComment));
    // The last argument asks for a legacy signature, made over the file itself rather than its
    // hash. Key, file and comment equal those of signature_, so the signature's kind is the one
    // thing the verifier can object to.
    legacy_ = new std::string(minisign_sign(*dir_, ours_->sec, *file_, kComment, true));
    by_other_ = new std::string(minisign_sign(*dir_, other_->sec, *file_, kComment));
  }
  // Frees in the reverse order of the set-up, the folder last. The pointers are not cleared, so
  // nothing may use them until the set-up of the next suite has assigned new ones.
  static void TearDownTestSuite() {
    delete by_other_;
    delete legacy_;
    delete signature_;
    delete file_;
    delete other_;
    delete ours_;
    delete dir_;
  }

  // Static because the suite set-up runs before any test object exists, and pointers so that
  // nothing is made before that set-up. Tests share these objects and must not change them; those
  // that need a flawed file or signature work on a copy.
  static TempDir* dir_;
  static KeyPair* ours_;
  static KeyPair* other_;
  static fsys::path* file_;
  static std::string* signature_;
  static std::string* legacy_;
  static std::string* by_other_;
};
// Static members that are not inline need a definition outside the class. Having static storage,
// these pointers are null until SetUpTestSuite fills them.
TempDir* Signed::dir_;
KeyPair* Signed::ours_;
KeyPair* Signed::other_;
fsys::path* Signed::file_;
std::string* Signed::signature_;
std::string* Signed::legacy_;
std::string* Signed::by_other_;

// The basic good path: the answer of verify_file is the trusted comment itself, so a caller gets
// the text to check against the release only once the signature has held.
TEST_F(Signed, AValidSignatureAnswersItsTrustedComment) {
  const auto comment = verify_file(ours_->key, *signature_, file_->string());
  ASSERT_TRUE(comment) << comment.error().text;
  EXPECT_EQ(*comment, kComment);
  // minisign itself agrees, so the files the tests refuse are refused for their flaw alone.
  const fsys::path sig = *dir_ / "valid.minisig";
  write_all(sig, *signature_);
  // -V verifies, -p names the public key file and -m the signed file. -x is needed because
  // minisign would otherwise look for the signature beside the file, under its name with .minisig
  // added.
  EXPECT_EQ(run(*dir_, {"minisign", "-V", "-p", ours_->pub, "-m", *file_, "-x", sig}).status, 0);
}

// The verifier takes the file as a stream, so the result must depend on the bytes and not on where
// the calls divide them. A download arrives in pieces whose sizes nobody controls.
TEST_F(Signed, AFileFedInAnySplitVerifiesTheSame) {
  const std::string bytes = read_all(*file_);
  // Single bytes and sevens fall out of step with any power-of-two buffer, 4096 fits one, 65537 is
  // one more than 64 KiB, and the last size passes the whole file in one call.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65537}, bytes.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    auto verifier = Verifier::start(ours_->key, *signature_);
    ASSERT_TRUE(verifier) << verifier.error().text;
    // The comment can be read before the first byte of the file is fed, which lets a caller
    // compare version and platform before it fetches anything.
    EXPECT_EQ(verifier->trusted_comment(), kComment);
    // substr cuts the last piece to what is left. With pieces of 7, the 200017 bytes make 28573
    // full pieces and one of 6.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      verifier->update(std::string_view(bytes).substr(at, piece));
    const auto comment = verifier->finish();
    ASSERT_TRUE(comment) << comment.error().text;
    EXPECT_EQ(*comment, kComment);
  }
}

// One key in four spellings: minisign's two-line file, its second line alone, the file with CRLF
// line ends, and the whole file encoded as Base64 once more, which is the form the configuration
// holds.
TEST_F(Signed, TheKeyReadsFromItsFileItsLineOrTheWrappedFile) {
  const std::string pub = read_all(ours_->pub);
  const auto line = lines_of(pub).at(1);
  const auto from_file = parse_public_key(pub);
  const auto from_line = parse_public_key(line);
  const auto from_crlf = parse_public_key(lines_of(pub).at(0) + "\r\n" + line + "\r\n");
  const auto wrapped = parse_wrapped_public_key(base64::encode(pub));
  // The loop goes over pointers, so each parse result is examined in place. Both the id and the
  // key bytes are compared, since a reader could get one right and take the other from the wrong
  // offset.
  for (const auto* key : {&from_file, &from_line, &from_crlf, &wrapped}) {
    ASSERT_TRUE(*key) << key->error().text;
    EXPECT_EQ((*key)->id, ours_->key.id);
    EXPECT_EQ((*key)->key, ours_->key.key);
  }
  // The untrusted comment names the key id as key_id_text writes it, less the leading zeros
  // minisign leaves out (one freshly made key in sixteen starts with one).
  const std::string id = key_id_text(from_file->id);
  // The dropped zeros matter: an id written as 0A12... by key_id_text stands as A12... in
  // minisign's comment.
  EXPECT_EQ(lines_of(pub).at(0),
            "untrusted comment: minisign public key " + id.substr(id.find_first_not_of('0')));
}

// A text file may gain CR line ends on its way. The '\r' must be dropped before the cryptography,
// because the global signature covers the trusted comment, and a comment with one more byte would
// count as altered.
TEST_F(Signed, ASignatureWithCrlfLinesVerifies) {
  std::string crlf;
  for (const auto& l : lines_of(*signature_)) crlf += l + "\r\n";
  const auto comment = verify_file(ours_->key, crlf, file_->string());
  ASSERT_TRUE(comment) << comment.error().text;
  EXPECT_EQ(*comment, kComment);
}

// One way to spoil an update and the error it must give. The signature and the file are functions,
// so each case builds its 200 KB only when its turn comes and the table does not hold all of them
// at once.
struct Refusal {
  std::string name;
  std::function<std::string()> signature;  // the signature text offered
  std::function<std::string()> file;       // the bytes offered as the file
  // Cases that verify with the right key give false explicitly, because the later members are
  // filled by position.
  bool other_key = false;                  // verify with the second key pair
  Failure kind;
  std::string text;  // expected text; empty: only the kind is checked
};

// Each case departs from a sound update in one respect. The expected kinds also show the order of
// the checks: the legacy form, the key id and the global signature give their own errors, while a
// changed file shows as FileMismatch.
TEST_F(Signed, EveryFlawIsRefusedWithItsOwnError) {
  const std::string original = read_all(*file_);
  const auto same = [&] { return original; };
  const auto signature = [&] { return *signature_; };
  const auto flipped_at = [&](std::size_t at) {
    // `at` is copied because the parameter is gone once flipped_at returns, while `original` can
    // be taken by reference since it lives as long as the test.
    return [&, at] {
      std::string bytes = original;
      // XOR with 1 changes the byte whatever its value, which writing a fixed character would not
      // promise: it could equal the random byte already there.
      bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
      return bytes;
    };
  };
  const std::vector<Refusal> cases = {
      {"legacy signature", [&] { return *legacy_; }, same, false, Failure::Legacy,
       "the update's signature is not prehashed (a legacy minisign signature)"},
      {"first byte changed", signature, flipped_at(0), false, Failure::FileMismatch,
       "the update's signature does not match the file"},
      {"a byte in the middle changed", signature, flipped_at(kFileSize / 2), false,
       Failure::FileMismatch, "the update's signature does not match the file"},
      {"last byte missing", signature, [&] { return original.substr(0, original.size() - 1); },
       false, Failure::FileMismatch, "the update's signature does not match the file"},
      {"a byte added", signature, [&] { return original + "x"; }, false, Failure::FileMismatch,
       "the update's signature does not match the file"},
      {"another file", signature, [] { return random_bytes(kFileSize, 2); }, false,
       Failure::FileMismatch, "the update's signature does not match the file"},
      {"trusted comment edited",
       [&] {
         // The comment changes but the global signature on the fourth line stays the one made for
         // the old comment, so the two no longer agree. The new text is a plausible one, so it can
         // be refused only by the cryptography.
         auto lines = lines_of(*signature_);
         lines.at(2) = "trusted comment: version:0.9.9 platform:linux-x86_64";
         return join_lines(lines);
       },
       same, false, Failure::CommentAltered, "the signature's trusted comment was altered"},
      {"global signature changed",
       [&] {
         // The fourth line decodes to the 64 bytes of the global signature. Flipping one bit keeps
         // its length and its Base64 form right, so the case gets past the format checks.
         auto lines = lines_of(*signature_);
         auto global = base64::decode(lines.at(3));
         (*global)[5] = static_cast<char>((*global)[5] ^ 0x80);
         lines[3] = base64::encode(*global);
         return join_lines(lines);
       },
       same, false, Failure::CommentAltered, "the signature's trusted comment was altered"},
      // The signature bytes are part of what the global signature covers.
      {"signature bytes changed",
       [&] { return edit_signature_line(*signature_, [](std::string& b) { b[40] ^= 0x01; }); },
       same, false, Failure::CommentAltered, "the signature's trusted comment was altered"},
      {"signed with another key", [&] { return *by_other_; }, same, false, Failure::OtherKey, ""},
      {"verified with another key", signature, same, true, Failure::OtherKey, ""},
      // A signature by another key that claims our key id still fails the cryptography.
      {"another key's signature under our key id",
       [&] {
         // The key id fills bytes 2 to 9 of the decoded line, after the two algorithm bytes. With
         // our id copied there the key id check passes, and the refusal must come from the global
         // signature, which our key did not make.
         return edit_signature_line(*by_other_, [&](std::string& b) {
           std::copy(ours_->key.id.begin(), ours_->key.id.end(), b.begin() + 2);
         });
       },
       same, false, Failure::CommentAltered, "the signature's trusted comment was altered"},
  };
  // All cases use the same path, which write_all truncates, so the case one byte short really is
  // shorter than the file of the case before it. The trace gives the name of the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path path = *dir_ / "offered";
    write_all(path, c.file());
    const auto result =
        verify_file(c.other_key ? other_->key : ours_->key, c.signature(), path.string());
    // Prints the comment that was accepted when a flawed update passes, and ends the test, because
    // error() must not be read from a result that holds a value.
    ASSERT_FALSE(result) << "verified: " << *result;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text, c.text);
    }
  }
}

// The message puts the id found in the signature first and the id of the expected key second. The
// table above leaves this text out, since the ids are new in each run.
TEST_F(Signed, AnotherKeyIsNamedByBothKeyIds) {
  const auto result = verify_file(ours_->key, *by_other_, file_->string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the update is signed with another key (" +
                                     key_id_text(other_->key.id) + ", not " +
                                     key_id_text(ours_->key.id) + ")");
}

// These cases call Verifier::start and not verify_file: no file is named, so the errors can come
// from the signature text alone.
TEST_F(Signed, MalformedSignatureTextsAreRefusedBeforeAnyByte) {
  const auto lines = lines_of(*signature_);
  // Works on a copy, so each case has one bad line among three sound ones and the error must name
  // that line.
  const auto with_line = [&](std::size_t i, const std::string& text) {
    auto copy = lines;
    copy.at(i) = text;
    return join_lines(copy);
  };
  // 74 bytes with the mark of a prehashed signature and filler for the key id and the signature.
  // The length cases cut it to 73 or stretch it to 75, and the case of the unknown algorithm keeps
  // the length and replaces the two leading letters.
  const std::string prehashed_74 = "ED" + std::string(72, 'k');
  const struct {
    std::string name, signature, what;
  } cases[] = {
      {"empty", "", "it is not four lines"},
      {"three lines", join_lines({lines[0], lines[1], lines[2]}), "it is not four lines"},
      {"a fifth line", *signature_ + "more\n", "it is not four lines"},
      {"an empty fifth line", *signature_ + "\n", "it is not four lines"},
      {"no untrusted comment", with_line(0, "signature from minisign"),
       "the first line is not an untrusted comment"},
      {"signature line not Base64", with_line(1, "RUS0!!!"), "the second line is not Base64"},
      {"signature line short", with_line(1, base64::encode(prehashed_74.substr(0, 73))),
       "the second line is not 74 bytes"},
      {"signature line long", with_line(1, base64::encode(prehashed_74 + "k")),
       "the second line is not 74 bytes"},
      {"unknown algorithm", with_line(1, base64::encode("XY" + prehashed_74.substr(2))),
       "unknown signature algorithm"},
      {"no trusted comment", with_line(2, "comment: version:0.4.1"),
       "the third line is not a trusted comment"},
      {"global signature not Base64", with_line(3, "%%%"), "the fourth line is not Base64"},
      {"global signature short", with_line(3, base64::encode(std::string(63, 'g'))),
       "the fourth line is not 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Verifier::start(ours_->key, c.signature);
    ASSERT_FALSE(result);
    // Compares kind and text together. The text in brackets is the part a user needs to tell a
    // cut-off signature from one with a damaged line.
    EXPECT_EQ(result.error(), (Error{Failure::BadSignature,
                                     "the update's signature is malformed (" + c.what + ")"}));
  }
}

// Bytes fed after finish() must be ignored without harm, and a second finish() must fail with
// Crypto. Answering the comment again would vouch for bytes that were never checked.
TEST_F(Signed, AFinishedVerifierAnswersNoMore) {
  auto verifier = Verifier::start(ours_->key, *signature_);
  ASSERT_TRUE(verifier);
  verifier->update(read_all(*file_));
  ASSERT_TRUE(verifier->finish());
  verifier->update("more");
  const auto again = verifier->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Failure::Crypto);
}

// The key and the signature are sound, so the failure comes from opening the file. It must be Read
// with the system's reason, not a mismatch, which would wrongly suggest a tampered update.
TEST_F(Signed, AMissingFileIsAReadError) {
  const auto result = verify_file(ours_->key, *signature_, (*dir_ / "absent").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (Error{Failure::Read, "cannot read the update: " + errno_text(ENOENT)}));
}

// The signature is sound, but for another release than the manifest offers.
TEST_F(Signed, ASoundSignatureForAnotherReleaseIsRefused) {
  const auto comment = verify_file(ours_->key, *signature_, file_->string());
  ASSERT_TRUE(comment);
  // Dereferences without a check, so it is for literals known to be versions.
  const auto v = [](const char* text) { return *Version::parse(text); };
  // A signature proves who signed, not that the file is the one on offer. The comment must
  // therefore name both the offered version and the platform: a manifest that says 0.5.0 over a
  // file signed as 0.4.1 is refused, as is the same release under another platform.
  EXPECT_TRUE(check_trusted_comment(*comment, v("0.4.1"), "linux-x86_64"));
  const auto rollback = check_trusted_comment(*comment, v("0.5.0"), "linux-x86_64");
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error(),
            (Error{Failure::WrongVersion, "the signature is for version 0.4.1, not 0.5.0"}));
  const auto platform = check_trusted_comment(*comment, v("0.4.1"), "windows-x86_64");
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.error(), (Error{Failure::WrongPlatform,
                                     "the signature is for platform linux-x86_64, not "
                                     "windows-x86_64"}));
}

TEST(PublicKeyTest, MalformedKeysAreRefused) {
  // 42 bytes as in a minisign key: the letters Ed, 8 bytes of key id and 32 of key. The cases of
  // 41 and 43 bytes fail on length, and the one starting with ED has the right length but the
  // letters of a prehashed signature.
  const std::string key_bytes = "Ed" + std::string(40, 'k');
  const struct {
    std::string name, text;
    bool wrapped;
  } cases[] = {
      {"empty", "", false},
      {"not Base64", "RWS0 JoIF", false},
      {"short", base64::encode(key_bytes.substr(0, 41)), false},
      {"long", base64::encode(key_bytes + "k"), false},
      {"another algorithm", base64::encode("ED" + key_bytes.substr(2)), false},
      {"a signature's line", base64::encode("ED" + std::string(72, 's')), false},
      {"no untrusted comment", "minisign public key\n" + base64::encode(key_bytes), false},
      {"three lines",
       "untrusted comment: x\n" + base64::encode(key_bytes) + "\n" + base64::encode(key_bytes),
       false},
      {"wrapped, not Base64", "dW50cnVzdGVk!", true},
      {"wrapped key line alone", base64::encode(key_bytes), true},
      {"wrapped bad key", base64::encode("untrusted comment: x\nRWS0\n"), true},
  };
  // All flaws give one and the same error, so a new case needs no text of its own. The wrapped
  // flag picks the reader, and a key line alone is refused in wrapped form because the wrapping
  // must hold the whole two-line file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = c.wrapped ? parse_wrapped_public_key(c.text) : parse_public_key(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), (Error{Failure::BadKey, "the public key is not a minisign key"}));
  }
  // A well-formed key of the same bytes is read, so the cases above fail for their flaw.
  EXPECT_TRUE(parse_public_key(base64::encode(key_bytes)));
}

// Guards the key built into the configuration: if it did not parse, no update could be verified.
// It is stored wrapped, so decoding it once gives the text of the key file, whose first line must
// name the id of the key beneath it.
TEST(PublicKeyTest, TheConfiguredKeyIsUsable) {
  const auto key = parse_wrapped_public_key(config::updater_pubkey());
  ASSERT_TRUE(key) << key.error().text;
  const auto file = base64::decode(config::updater_pubkey());
  EXPECT_EQ(lines_of(*file).at(0),
            "untrusted comment: minisign public key " + key_id_text(key->id));
}

// Versions.

TEST(VersionTest, OnlyNumbersSeparatedByDotsAreVersions) {
  // A version may have one number or many. 18446744073709551615 is the largest 64-bit unsigned
  // value, and the bad list has the next one up, so a number that overflows is refused rather than
  // wrapped round to 0. text() must give the spelling back unchanged.
  for (const char* good : {"0", "0.3.5", "0.3.10", "10.0.0.1", "18446744073709551615"}) {
    SCOPED_TRACE(good);
    const auto v = Version::parse(good);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->text(), good);
  }
  // A leading zero is refused, so \"0\" is a version and \"00\" is not, and each number has one
  // spelling. Signs, blanks, a final newline and empty parts are refused too, which a lenient
  // number parser would let through.
  for (const char* bad : {"", ".", "0.", ".1", "0..1", "v0.4.1", "0.4.1-beta", "0.4.x", "0.04",
                          "00", "+1", "-1", " 1", "1 ", "0.4.1\n", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    const auto v = Version::parse(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), (Error{Failure::BadVersion, "`" + std::string(bad) +
                                                         "` is not a version (numbers separated "
                                                         "by dots)"}));
  }
}

TEST(VersionTest, VersionsCompareNumberByNumber) {
  // Numbers are compared as numbers: 0.3.10 is above 0.3.9 because 10 > 9, though as text it sorts
  // below. Missing parts count as zero, so 0.4 equals 0.4.0 but is below 0.4.0.1. The last pair
  // differs by one at the top of the 64-bit range, where floating point would see no difference.
  const struct {
    const char *a, *b;
    std::strong_ordering order;
  } cases[] = {
      {"0.3.10", "0.3.9", std::strong_ordering::greater},
      {"0.3.9", "0.3.10", std::strong_ordering::less},
      {"0.4.0", "0.3.99", std::strong_ordering::greater},
      {"1.0.0", "0.99.99", std::strong_ordering::greater},
      {"10.0", "9.9", std::strong_ordering::greater},
      {"0.3.5", "0.3.5", std::strong_ordering::equal},
      {"0.4", "0.4.0", std::strong_ordering::equal},
      {"0.4.0.1", "0.4", std::strong_ordering::greater},
      {"0.4", "0.4.0.1", std::strong_ordering::less},
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(*Version::parse(c.a) <=> *Version::parse(c.b), c.order);
  }
}

// The manifest.

nlohmann::json good_manifest() {
  // A sound manifest from which the cases below change one thing each. nlohmann::json turns a
  // braced list into an object only if each element is a pair that starts with a string, so one
  // element of another shape would silently make an array. The second platform lets a flaw be
  // placed outside the first.
  return {
      {"version", "0.4.1"},
      {"notes", "Faster start."},
      {"pub_date", "2026-12-14T12:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", "https://example.com/vorna-0.4.1-linux-x86_64"},
          {"signature", "untrusted comment: x\n"},
          {"size", 48213504}}},
        {"windows-x86_64",
         {{"url", "http://127.0.0.1:8080/VORNA-0.4.1.exe"}, {"signature", "s"}, {"size", 1}}}}},
  };
}

TEST(ManifestTest, AManifestIsRead) {
  auto text = good_manifest();
  // An unknown member must not make the manifest unreadable, or programs already installed could
  // not read a manifest that gained one.
  text["future"] = {{"anything", true}};  // later manifests may add members
  const auto m = parse_manifest(json::dump(text));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version.text(), "0.4.1");
  EXPECT_EQ(m->notes, "Faster start.");
  EXPECT_EQ(m->pub_date, "2026-12-14T12:00:00Z");
  ASSERT_EQ(m->platforms.size(), 2u);
  const auto& lx = m->platforms.at("linux-x86_64");
  EXPECT_EQ(lx.url, "https://example.com/vorna-0.4.1-linux-x86_64");
  EXPECT_EQ(lx.signature, "untrusted comment: x\n");
  EXPECT_EQ(lx.size, 48213504u);
  EXPECT_EQ(m->platforms.at("windows-x86_64").url, "http://127.0.0.1:8080/VORNA-0.4.1.exe");
}

TEST(ManifestTest, PublicationDatesAreRfc3339) {
  // Allowed by the standard and easily missed: small t and z, second 60 for a leap second, a
  // fraction of any length, and offsets up to 23:59. 2024 is a leap year, so its 29 February
  // exists.
  for (const char* good : {"2026-12-14T12:00:00Z", "2026-12-14t12:00:00z", "2024-02-29T23:59:60Z",
                           "2026-12-14T12:00:00.123456+01:00", "2026-01-31T00:00:00-23:59"}) {
    SCOPED_TRACE(good);
    auto text = good_manifest();
    text["pub_date"] = good;
    EXPECT_TRUE(parse_manifest(json::dump(text)));
  }
  // The pairs to the good dates: 2025 has no 29 February, April no 31st, and second 61, hour 24
  // and offset hour 24 are out of range. A point needs digits after it, an offset its colon, and a
  // time its zone.
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14 12:00:00Z", "2026-12-14T12:00:00", "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-12-14T24:00:00Z", "2026-12-14T12:60:00Z", "2026-12-14T12:00:61Z",
        "2026-12-14T12:00:00.Z", "2026-12-14T12:00:00+0100", "2026-12-14T12:00:00+24:00",
        "2026-12-14T12:00:00ZZ", "26-12-14T12:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto text = good_manifest();
    text["pub_date"] = bad;
    const auto m = parse_manifest(json::dump(text));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(),
              (Error{Failure::BadManifest,
                     "the update manifest's `pub_date` is not an RFC 3339 date and time"}));
  }
}

TEST(ManifestTest, BadManifestsAreRefusedWithTheirFlaw) {
  using J = nlohmann::json;
  // Walks to the object that holds the last key and erases the key there. For platforms,
  // linux-x86_64, size it takes two steps and erases size. `at` is a pointer because a reference
  // could not be moved on to the next level. The path must have at least one key.
  const auto without = [](std::initializer_list<std::string> path) {
    J j = good_manifest();
    J* at = &j;
    auto it = path.begin();
    for (; std::next(it) != path.end(); ++it) at = &(*at)[*it];
    at->erase(*it);
    return json::dump(j);
  };
  // Unlike `without`, this walks the whole path and overwrites the value found there. operator[]
  // adds a key that is absent, so a misspelt path would add a member and leave the manifest sound,
  // and the case would then fail its ASSERT_FALSE.
  const auto with = [](std::initializer_list<std::string> path, J value) {
    J j = good_manifest();
    J* at = &j;
    for (const auto& key : path) at = &(*at)[key];
    *at = std::move(value);
    return json::dump(j);
  };
  const std::string lx = "platforms.linux-x86_64";
  // An empty `error` means that the parser's own words after the common opening are not pinned
  // down. In the other cases the text must give the full path of the member, such as
  // platforms.linux-x86_64.size, and what was found there.
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"empty", "", "the update manifest is not valid JSON (the text is empty)"},
      {"not JSON", "{version: 1}", ""},
      {"trailing text", json::dump(good_manifest()) + " x", ""},
      {"a key twice", R"({"version": "0.4.1", "version": "0.4.2"})",
       "the update manifest is not valid JSON (duplicate key `version`)"},
      {"an array", "[]", "the update manifest is not a JSON object"},
      {"no version", without({"version"}),
       "the update manifest's `version`: missing required key `version`"},
      {"no notes", without({"notes"}),
       "the update manifest's `notes`: missing required key `notes`"},
      {"no pub_date", without({"pub_date"}),
       "the update manifest's `pub_date`: missing required key `pub_date`"},
      {"no platforms", without({"platforms"}),
       "the update manifest's `platforms`: missing required key `platforms`"},
      {"no url", without({"platforms", "linux-x86_64", "url"}),
       "the update manifest's `" + lx + ".url`: missing required key `url`"},
      {"no signature", without({"platforms", "linux-x86_64", "signature"}),
       "the update manifest's `" + lx + ".signature`: missing required key `signature`"},
      {"no size", without({"platforms", "linux-x86_64", "size"}),
       "the update manifest's `" + lx + ".size`: missing required key `size`"},
      {"version a number", with({"version"}, 0.41),
       "the update manifest's `version`: invalid type: the number 0.41, expected a string"},
      {"version not numeric", with({"version"}, "0.4.x"),
       "the update manifest's `version` is not a version (numbers separated by dots)"},
      {"notes null", with({"notes"}, nullptr),
       "the update manifest's `notes`: invalid type: null, expected a string"},
      {"pub_date a number", with({"pub_date"}, 20261214),
       "the update manifest's `pub_date`: invalid type: the integer 20261214, expected a string"},
      {"platforms an array", with({"platforms"}, J::array()),
       "the update manifest's `platforms`: invalid type: an array, expected an object"},
      {"platforms empty", with({"platforms"}, J::object()),
       "the update manifest's `platforms` is empty"},
      {"platform a text", with({"platforms", "linux-x86_64"}, "https://example.com/f"),
       "the update manifest's `" + lx + "`: invalid type: a string, expected an object"},
      {"url not an address", with({"platforms", "linux-x86_64", "url"}, "example.com/f"),
       "the update manifest's `" + lx + ".url` is not an http or https address"},
      {"url of another scheme", with({"platforms", "linux-x86_64", "url"}, "file:///tmp/f"),
       "the update manifest's `" + lx + ".url` is not an http or https address"},
      {"signature an object", with({"platforms", "linux-x86_64", "signature"}, J::object()),
       "the update manifest's `" + lx + ".signature`: invalid type: an object, expected a string"},
      {"size a text", with({"platforms", "linux-x86_64", "size"}, "100"),
       "the update manifest's `" + lx +
           ".size`: invalid type: a string, expected a whole number of bytes above zero"},
      {"size negative", with({"platforms", "linux-x86_64", "size"}, -1),
       "the update manifest's `" + lx +
           ".size`: invalid type: the integer -1, expected a whole number of bytes above zero"},
      {"size fractional", with({"platforms", "linux-x86_64", "size"}, 1.5),
       "the update manifest's `" + lx +
           ".size`: invalid type: the number 1.5, expected a whole number of bytes above zero"},
      {"size zero", with({"platforms", "linux-x86_64", "size"}, 0),
       "the update manifest's `" + lx +
           ".size`: invalid type: the integer 0, expected a whole number of bytes above zero"},
      {"another platform's flaw", with({"platforms", "windows-x86_64", "size"}, J()),
       "the update manifest's `platforms.windows-x86_64.size`: invalid type: null, expected a "
       "whole number of bytes above zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parse_manifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, Failure::BadManifest) << m.error().text;
    // The kind has been checked for each case by now. Here only the opening is compared, so the
    // detail about the syntax may change without breaking the test.
    if (c.error.empty()) {
      EXPECT_TRUE(m.error().text.starts_with("the update manifest is not valid JSON ("))
          << m.error().text;
    } else {
      EXPECT_EQ(m.error().text, c.error);
    }
  }
}

TEST(ManifestTest, OnlyANewerVersionWithAFileForThisPlatformIsOffered) {
  const auto m = parse_manifest(json::dump(good_manifest()));
  ASSERT_TRUE(m);
  const struct {
    const char* running;
    std::string platform;
    std::optional<Error> error;
  } cases[] = {
      {"0.3.5", "linux-x86_64", std::nullopt},
      {"0.4.0", "windows-x86_64", std::nullopt},
      {"0.4.1", "linux-x86_64",
       Error{Failure::NotNewer, "version 0.4.1 is not newer than the running 0.4.1"}},
      {"0.4.1.0", "linux-x86_64",
       Error{Failure::NotNewer, "version 0.4.1 is not newer than the running 0.4.1.0"}},
      {"0.4.10", "linux-x86_64",
       Error{Failure::NotNewer, "version 0.4.1 is not newer than the running 0.4.10"}},
      {"0.3.5", "linux-aarch64",
       Error{Failure::NoPlatform, "no update for this platform (linux-aarch64)"}},
      // No update at all is said before a missing platform.
      {"1.0", "linux-aarch64",
       Error{Failure::NotNewer, "version 0.4.1 is not newer than the running 1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " on " + c.platform);
    const auto offer = offer_for(*m, c.platform, *Version::parse(c.running));
    if (c.error) {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error(), *c.error);
      // A refused case has no offer to look at, and reading one from a failed result would be
      // undefined.
      continue;
    }
    ASSERT_TRUE(offer) << offer.error().text;
    EXPECT_EQ(offer->version.text(), "0.4.1");
    EXPECT_EQ(offer->notes, "Faster start.");
    EXPECT_EQ(offer->file.url, m->platforms.at(c.platform).url);
    EXPECT_EQ(offer->file.size, m->platforms.at(c.platform).size);
  }
}

TEST(TrustedCommentTest, TheCommentMustNameTheOfferedRelease) {
  // The common opening of the format errors. Each case adds the comment as it was given and the
  // closing quote and bracket, so the whole comment appears in the message.
  const std::string bad_fields = "the signature's trusted comment is not key:value fields (`";
  const struct {
    std::string name, comment;
    std::optional<Error> error;
  } cases[] = {
      {"ours", "version:0.4.1 platform:linux-x86_64 file:vorna-0.4.1-linux-x86_64", std::nullopt},
      {"without a file, fields in any order", "platform:linux-x86_64 version:0.4.1", std::nullopt},
      {"an unknown field", "version:0.4.1 platform:linux-x86_64 build:a:b", std::nullopt},
      {"an older release (rollback)", "version:0.3.4 platform:linux-x86_64",
       Error{Failure::WrongVersion, "the signature is for version 0.3.4, not 0.4.1"}},
      {"the same number written otherwise", "version:0.4.1.0 platform:linux-x86_64",
       Error{Failure::WrongVersion, "the signature is for version 0.4.1.0, not 0.4.1"}},
      {"another platform", "version:0.4.1 platform:windows-x86_64",
       Error{Failure::WrongPlatform,
             "the signature is for platform windows-x86_64, not linux-x86_64"}},
      {"no version", "platform:linux-x86_64 file:f",
       Error{Failure::BadTrustedComment, "the signature's trusted comment names no version"}},
      {"no platform", "version:0.4.1",
       Error{Failure::BadTrustedComment, "the signature's trusted comment names no platform"}},
      {"a version twice", "version:0.4.1 platform:linux-x86_64 version:0.3.4",
       Error{Failure::BadTrustedComment,
             "the signature's trusted comment names its version twice"}},
      {"minisign's own comment", "timestamp:1797258633\tfile:vorna",
       Error{Failure::BadTrustedComment, bad_fields + "timestamp:1797258633\tfile:vorna`)"}},
      {"empty", "", Error{Failure::BadTrustedComment, bad_fields + "`)"}},
      {"two blanks", "version:0.4.1  platform:linux-x86_64",
       Error{Failure::BadTrustedComment, bad_fields + "version:0.4.1  platform:linux-x86_64`)"}},
      {"an empty value", "version: platform:linux-x86_64",
       Error{Failure::BadTrustedComment, bad_fields + "version: platform:linux-x86_64`)"}},
      {"an empty key", ":0.4.1 platform:linux-x86_64",
       Error{Failure::BadTrustedComment, bad_fields + ":0.4.1 platform:linux-x86_64`)"}},
  };
  const auto version = *Version::parse("0.4.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No signature is involved here: the function trusts that its comment has been verified, which
    // is why callers must run it on the answer of the verifier.
    const auto checked = check_trusted_comment(c.comment, version, "linux-x86_64");
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().text;
    }
  }
}

// scripts/sign-release, run as a release would run it, checked with the verifier above.

class SignRelease : public Signed {
 protected:
  // The path comes from the source tree the tests were built from, so it is that tree's script
  // which runs, not an installed one.
  static std::string script() { return std::string(VORNA_SOURCE_DIR) + "/scripts/sign-release"; }
};

// The secret key can come from an option, from a variable that names its file, or from a variable
// that holds its text. All three must give the same result, down to a signature that the updater's
// own code accepts.
TEST_F(SignRelease, ItsEntryVerifiesForEveryKeySource) {
  const struct {
    std::string name;
    std::vector<std::string> args, env;
  } cases[] = {
      {"--key", {"--key", ours_->sec.string()}, {}},
      {"VORNA_SIGN_KEY_FILE", {}, {"VORNA_SIGN_KEY_FILE=" + ours_->sec.string()}},
      {"VORNA_SIGN_KEY", {}, {"VORNA_SIGN_KEY=" + read_all(ours_->sec)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {script(),      "--url", "https://example.com/vorna-0.4.1",
                                     "--version",   "0.4.1", "--platform",
                                     "linux-x86_64"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The file to sign goes last, after the options of the case.
    args.push_back(file_->string());
    const Ran ran = run(*dir_, args, c.env);
    ASSERT_EQ(ran.status, 0) << ran.err;

    auto entry = json::parse_strict(ran.out);
    ASSERT_TRUE(entry) << entry.error() << "\n" << ran.out;
    // The script prints just the entry for the platform, keyed by its name. Placed under
    // `platforms` in a full manifest, it is read by the same functions the updater uses, so a
    // wrong member name or type in the script shows up here.
    nlohmann::json manifest = {{"version", "0.4.1"},
                               {"notes", ""},
                               {"pub_date", "2026-12-14T12:00:00Z"},
                               {"platforms", *entry}};
    const auto m = parse_manifest(json::dump(manifest));
    ASSERT_TRUE(m) << m.error().text;
    const auto offer = offer_for(*m, "linux-x86_64", *Version::parse("0.3.5"));
    ASSERT_TRUE(offer) << offer.error().text;
    EXPECT_EQ(offer->file.url, "https://example.com/vorna-0.4.1");
    EXPECT_EQ(offer->file.size, kFileSize);
    // The script leaves the signature beside the file as well, and both copies must be the same
    // text, newlines included: the manifest carries the signature file whole.
    EXPECT_EQ(offer->file.signature, read_all(file_->string() + ".minisig"));

    const auto comment = verify_file(ours_->key, offer->file.signature, file_->string());
    ASSERT_TRUE(comment) << comment.error().text;
    EXPECT_EQ(*comment, kComment);
    // Closes the loop: what the script signs must also pass the check that ties a signature to the
    // offered version and platform.
    EXPECT_TRUE(check_trusted_comment(*comment, offer->version, "linux-x86_64"));
  }
}

TEST_F(SignRelease, AKeyInsideTheRepositoryIsNeverRead) {
  const fsys::path link = *dir_ / "innocent.key";
  // create_symlink fails if the name exists. remove() acts on the link itself and not on its
  // target, and does nothing when there is none.
  fsys::remove(link);
  // A link may point at a file that does not exist, so the test needs no key in the repository.
  // The script must look at where the path leads, not at how it is spelt; the case with tests/..
  // asks the same of a path without a link.
  fsys::create_symlink(fsys::path(VORNA_SOURCE_DIR) / "release.key", link);
  const fsys::path sig = file_->string() + ".minisig";
  const struct {
    std::string name;
    std::vector<std::string> args, env;
  } cases[] = {
      {"--key in the repository", {"--key", std::string(VORNA_SOURCE_DIR) + "/release.key"}, {}},
      {"a link into the repository", {"--key", link.string()}, {}},
      {"VORNA_SIGN_KEY_FILE in the repository",
       {},
       {"VORNA_SIGN_KEY_FILE=" + std::string(VORNA_SOURCE_DIR) + "/tests/../release.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Other tests of this suite sign the same file and leave a signature beside it. Without this,
    // the check at the end of the loop could find an old one.
    fsys::remove(sig);
    std::vector<std::string> args = {script(), "--url", "https://example.com/f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file_->string());
    const Ran ran = run(*dir_, args, c.env);
    // Status 2 together with an empty output and no signature file shows that the script stopped
    // before it signed, not half-way.
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find("is inside the repository"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fsys::exists(sig));
  }
}

TEST_F(SignRelease, BadArgumentsSignNothing) {
  const fsys::path sig = file_->string() + ".minisig";
  const std::string key = ours_->sec.string(), file = file_->string();
  // Each case has one mistake and is otherwise complete, so the message must be about that
  // mistake. Only a part of the message is compared, because some messages also name a path that
  // changes with each run.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"no url", {"--key", key, file}, "--url must be an http or https address"},
      {"a url of another scheme",
       {"--url", "ftp://example.com/f", "--key", key, file},
       "--url must be an http or https address"},
      {"a version with a letter",
       {"--url", "https://e.com/f", "--version", "0.4.x", "--key", key, file},
       "is not numbers separated by dots"},
      {"no key", {"--url", "https://e.com/f", file}, "no secret key"},
      {"a missing key",
       {"--url", "https://e.com/f", "--key", key + ".gone", file},
       "is not a file"},
      {"a missing file",
       {"--url", "https://e.com/f", "--key", key, file + ".gone"},
       "is not a file"},
      {"two files", {"--url", "https://e.com/f", "--key", key, file, file}, "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier test signed, so a signature found after the run can only come from
    // this case.
    fsys::remove(sig);
    std::vector<std::string> args = {script()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The environment of the test run must not supply a key of its own.
    const Ran ran = run(*dir_, args, {"VORNA_SIGN_KEY=", "VORNA_SIGN_KEY_FILE="});
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fsys::exists(sig));
  }
}

// ---- the updater against a local server -------------------------------------------------------

// A manifest offering `version` with the file at `url`.
std::string manifest_text(const std::string& version, const std::string& url,
                          const std::string& signature, std::uint64_t size) {
  // The entry is filed under the platform the test runs on, so that check() finds a file for it.
  // The size is passed separately from the file, which lets a test announce a wrong one.
  const nlohmann::json m{
      {"version", version},
      {"notes", "Faster charts."},
      {"pub_date", "2026-12-14T12:00:00Z"},
      {"platforms",
       {{std::string(this_platform()), {{"url", url}, {"signature", signature}, {"size", size}}}}}};
  return m.dump();
}

class UpdaterTest : public Signed {
 protected:
  // Settings that differ from run to run only in port, key and folder. Running 0.4.0 makes 0.4.1
  // an update, and a stall limit of 400 ms keeps the stalling case short; its expected message
  // says 0.4 s, so the two must change together. The download folder is named but not created.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = server_.origin() + "/latest.json";
    s.key = ours_->key;
    s.running = *Version::parse("0.4.0");
    s.download_folder = (folder_ / "downloads").string();
    s.stall_limit = std::chrono::milliseconds(400);
    return s;
  }
  // The offer as check() reads it from a manifest with `signature` for the served file.
  Offer offer(const std::string& signature, std::uint64_t size = kFileSize,
              const std::string& version = "0.4.1") {
    // The offer goes through the server and check() instead of being built by hand, so a download
    // test starts from what the manifest reader really produces. The file itself is routed by the
    // test.
    server_.route("/latest.json",
                  support::HttpServer::answer(
                      200, manifest_text(version, server_.origin() + "/file", signature, size)));
    Updater updater(settings());
    auto checked = updater.check();
    EXPECT_TRUE(checked && *checked) << (checked ? "no offer" : checked.error().text);
    // The outer result tells whether the check worked and the inner one whether there is an
    // update, hence two dereferences. If either is missing the failure is already recorded and an
    // empty offer is returned.
    return checked && *checked ? **checked : Offer{};
  }
  // Counts since the server started, so callers take the number before a download and compare it
  // with the number after. Requests for the manifest are left out.
  std::size_t file_requests() const {
    const auto all = server_.requests();
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.target == "/file"; });
  }
  // Whatever the outcome, nothing but a verified file may be in the download folder (names in
  // order).
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    // With an error code a missing folder gives an empty list instead of an exception. That is a
    // proper outcome here, as a refused update need not have created the folder.
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(folder_ / "downloads", ec))
      names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Not static, unlike the keys and the release file: each test has its own folder and server, so
  // neither downloads nor request counts carry over.
  TempDir folder_{"updater"};
  support::HttpServer server_;
};

TEST_F(UpdaterTest, CheckReadsTheOfferOrNone) {
  // Replaces the manifest and asks with a new Updater, so no case can lean on the one before it.
  const auto answer = [&](int status, const std::string& body) {
    server_.route("/latest.json", support::HttpServer::answer(status, body));
    return Updater(settings()).check();
  };
  const std::string url = server_.origin() + "/file";
  auto newer = answer(200, manifest_text("0.4.1", url, *signature_, kFileSize));
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version.text(), "0.4.1");
  EXPECT_EQ((*newer)->notes, "Faster charts.");
  // Having no update is a success with an empty value, not an error. One version equals the
  // running 0.4.0 and the other is below it, though its last number is larger.
  for (const char* version : {"0.4.0", "0.3.10"}) {
    auto none = answer(200, manifest_text(version, url, *signature_, kFileSize));
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(*none) << version << " is no update for 0.4.0";
  }
  const struct {
    int status;
    std::string body;
    Failure kind;
    std::string text;
  } refused[] = {
      {404, "", Failure::Transfer, "the update server answered 404"},
      {200, "{", Failure::BadManifest, ""},
      {200, std::string(2 << 20, ' '), Failure::Transfer,
       "the update manifest is larger than 1 MiB"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.status);
    auto got = answer(r.status, r.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, r.kind) << got.error().text;
    if (!r.text.empty()) {
      EXPECT_EQ(got.error().text, r.text);
    }
  }
  auto settings_elsewhere = settings();
  // The test counts on nothing listening at port 9 of the local machine, so the connection fails
  // at once.
  settings_elsewhere.endpoint = "http://127.0.0.1:9/latest.json";
  auto unreachable = Updater(settings_elsewhere).check();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Failure::Transfer);
}

TEST_F(UpdaterTest, AVerifiedDownloadIsKeptWithItsProgress) {
  const std::string bytes = read_all(*file_);
  server_.route("/file", support::HttpServer::answer(200, bytes));
  const Offer o = offer(*signature_);
  // Stays empty unless the download announces a length, so the comparison below also fails if the
  // callback never runs.
  std::optional<std::uint64_t> announced;
  // The callback receives the size of each piece, not a running total, so the sum must come to the
  // size of the file.
  std::uint64_t progressed = 0;
  auto got = Updater(settings())
                 .download(o, {[&](std::optional<std::uint64_t> n) { announced = n; },
                               [&](std::uint64_t n) { progressed += n; }});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->path, (folder_ / "downloads" / "vorna-0.4.1").string());
  EXPECT_EQ(read_all(got->path), bytes);
  // The file must be executable for its owner and closed to everyone else, 0700. The mask drops
  // the bits that are not permissions, such as set-user-id.
  EXPECT_EQ(fsys::status(got->path).permissions() & fsys::perms::all, fsys::perms::owner_all);
  EXPECT_EQ(fsys::status(folder_ / "downloads").permissions() & fsys::perms::all,
            fsys::perms::owner_all);
  // The file kept open is the file named, for reading only (a program open for writing does not
  // start).
  struct stat held {
  }, named{};
  // fstat looks at the file behind the open descriptor and stat at the file behind the name. Equal
  // inode numbers mean that what is started later by name is what was verified.
  ASSERT_EQ(::fstat(got->file.get(), &held), 0);
  ASSERT_EQ(::stat(got->path.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_EQ(::fcntl(got->file.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(announced, kFileSize);
  EXPECT_EQ(progressed, kFileSize);
  // No temporary file may be left beside the finished one.
  EXPECT_EQ(downloaded(), std::vector<std::string>{"vorna-0.4.1"});
}

TEST_F(UpdaterTest, EveryUntrustedUpdateIsRefusedAndNothingIsKept) {
  const std::string bytes = read_all(*file_);
  std::string tampered = bytes;
  // One bit changes and the length stays, so neither the size limit nor the transfer can notice:
  // the signature has to.
  tampered[kFileSize / 2] ^= 1;
  auto comment_edited = lines_of(*signature_);
  comment_edited[2] = "trusted comment: version:0.4.2 platform:linux-x86_64";
  // A sound signature of an older release, offered as the newer version.
  const fsys::path old_file = folder_ / "old";
  // The bytes equal those of the new release and the signature is ours. The version 0.3.9 in the
  // signed comment is the one thing that gives the case away.
  write_all(old_file, bytes);
  const std::string rollback =
      minisign_sign(folder_, ours_->sec, old_file, "version:0.3.9 platform:linux-x86_64");
  const auto stalling = [&](int fd, const support::HttpServer::Request&) {
    // Announces the full length, sends 1000 bytes and then keeps the connection open. Closing it
    // would test a broken transfer instead of a stall. The loop ends when the server stops, so the
    // handler does not outlive the test.
    support::HttpServer::send_all(
        fd, support::HttpServer::head(200, kFileSize) + bytes.substr(0, 1000));
    while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  const struct {
    const char* name;
    std::string signature;
    support::HttpServer::Handler file;
    std::uint64_t manifest_size;
    Failure kind;
    // False for flaws that can be seen in the manifest's signature text alone: those must be
    // refused without fetching the file. True where it takes the bytes or the server's answer to
    // tell.
    bool fetched;      // whether the file was asked for before the refusal
    std::string text;  // when it matters
  } cases[] = {
      {"a legacy signature", *legacy_, support::HttpServer::answer(200, bytes), kFileSize,
       Failure::Legacy, false},
      {"another key", *by_other_, support::HttpServer::answer(200, bytes), kFileSize,
       Failure::OtherKey, false},
      {"an edited trusted comment", join_lines(comment_edited),
       support::HttpServer::answer(200, bytes), kFileSize, Failure::CommentAltered, false},
      {"an old release offered as new", rollback, support::HttpServer::answer(200, bytes),
       kFileSize, Failure::WrongVersion, false},
      {"a tampered file", *signature_, support::HttpServer::answer(200, tampered), kFileSize,
       Failure::FileMismatch, true},
      {"a file larger than the manifest says", *signature_, support::HttpServer::answer(200, bytes),
       kFileSize - 1, Failure::TooLarge, true},
      {"the server's error", *signature_, support::HttpServer::answer(500, ""), kFileSize,
       Failure::Transfer, true, "the update server answered 500"},
      {"a server that stalls mid-body", *signature_, stalling, kFileSize, Failure::Transfer, true,
       "the update stalled: nothing arrived for 0.4 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/file", c.file);
    const Offer o = offer(c.signature, c.manifest_size);
    // Taken after offer(), right before the download, so the difference belongs to this case.
    const std::size_t before = file_requests();
    auto got = Updater(settings()).download(o, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text, c.text);
    }
    EXPECT_EQ(file_requests() > before, c.fetched);
    // Holds for refusals in mid-transfer too: a part already written must be removed.
    EXPECT_EQ(downloaded(), std::vector<std::string>{});
  }
  auto small = settings();
  // The limit in the settings applies even when the manifest is honest about its size: 200017
  // bytes are announced and 1000 allowed.
  small.max_size = 1000;
  server_.route("/file", support::HttpServer::answer(200, bytes));
  auto capped = Updater(small).download(offer(*signature_), {});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "the update is larger than 1000 bytes");
}

TEST_F(UpdaterTest, AFolderAnotherUserCouldChangeIsRefusedBeforeAnyByte) {
  server_.route("/file", support::HttpServer::answer(200, read_all(*file_)));
  const fsys::path folder = folder_ / "downloads";
  const fsys::path ours = folder_ / "ours";
  const struct {
    const char* name;
    // The cases need the same path in different states, so each state is made in its turn and
    // removed at the end of the loop.
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {"made first by another user",
       [&] {
         fsys::create_directory(folder);
         // Giving a folder to another user needs root. ASSERT_EQ leaves only this lambda, so the
         // loop would go on to the checks below.
         ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
         // Mode 0700 is what the updater wants, so the owner is the only thing wrong with this
         // folder.
         fsys::permissions(folder, fsys::perms::owner_all);
       },
       folder.string() + " belongs to another user"},
      {"a link to a folder of ours",
       [&] {
         fsys::create_directory(ours);
         // The target has the right owner and mode, so the refusal must be about the link itself,
         // which could be pointed elsewhere later.
         fsys::permissions(ours, fsys::perms::owner_all);
         fsys::create_directory_symlink(ours, folder);
       },
       folder.string() + " is a link"},
      {"open to others",
       [&] {
         fsys::create_directory(folder);
         // Mode 1777, like a shared temporary folder. The sticky bit stops others from removing
         // files but still lets them add some, so it does not make the folder acceptable.
         fsys::permissions(folder, fsys::perms::all | fsys::perms::sticky_bit);
       },
       folder.string() + " is open to others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // What they left there to be started: it stays theirs, untouched and unstarted.
    const fsys::path planted = (fsys::is_symlink(folder) ? ours : folder) / "vorna-0.4.1";
    write_all(planted, "#!/bin/sh\necho theirs\n");
    const Offer o = offer(*signature_);
    const std::size_t before = file_requests();
    auto got = Updater(settings()).download(o, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (Error{Failure::Write, "cannot write the update: " + c.says}));
    // The folder is judged before the transfer starts: offer() has asked for the manifest only,
    // and the download must not ask for the file.
    EXPECT_EQ(file_requests(), before) << "nothing is fetched into it";
    EXPECT_EQ(read_all(planted), "#!/bin/sh\necho theirs\n");
    // On a link remove_all removes the link and leaves its target, so `ours` is cleared
    // separately. In the cases without it that call does nothing.
    fsys::remove_all(folder);
    fsys::remove_all(ours);
  }
}

TEST_F(UpdaterTest, EarlierDownloadsDoNotPileUp) {
  const std::string bytes = read_all(*file_);
  server_.route("/file", support::HttpServer::answer(200, bytes));
  const fsys::path folder = folder_ / "downloads";
  fsys::create_directory(folder);
  // Set explicitly because the mode given by create_directory depends on the umask, and a folder
  // open to others would be refused before any tidying.
  fsys::permissions(folder, fsys::perms::owner_all);
  // An update of long ago, one interrupted half-way, and a file that is not the updater's.
  write_all(folder / "vorna-0.3.9", "old");
  write_all(folder / ".vorna-update-Ab12Cd", "half");
  // Tidying goes by name: the two files named like the updater's own must go, and this one must
  // survive each of the downloads below.
  write_all(folder / "notes.txt", "mine");
  auto first = Updater(settings()).download(offer(*signature_), {});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(downloaded(), (std::vector<std::string>{"notes.txt", "vorna-0.4.1"}));

  // The same bytes are signed again because the version is bound by the signed comment: the first
  // signature says 0.4.1 and would be refused for an offer of 0.4.2.
  const std::string next =
      minisign_sign(folder_, ours_->sec, *file_, "version:0.4.2 platform:linux-x86_64");
  auto second = Updater(settings()).download(offer(next, kFileSize, "0.4.2"), {});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(downloaded(), (std::vector<std::string>{"notes.txt", "vorna-0.4.2"}));

  // A failed download leaves nothing of its own either.
  server_.route("/file", support::HttpServer::answer(500, ""));
  // The finished vorna-0.4.2 is gone afterwards as well, so a download clears the earlier ones
  // even when it then fails. A caller cannot count on an old file once a new download has been
  // tried.
  ASSERT_FALSE(Updater(settings()).download(offer(*signature_), {}));
  EXPECT_EQ(downloaded(), std::vector<std::string>{"notes.txt"});
}

// Each user downloads into a folder of their own: the first one's does not stand in the way of
// the next, even when both share one temporary folder.
TEST_F(UpdaterTest, TwoUsersOnOneMachineEachDownloadAnUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  const std::string bytes = read_all(*file_);
  server_.route("/file", support::HttpServer::answer(200, bytes));
  // Made before the loop, so both users download the same offer and neither needs to ask for the
  // manifest.
  const Offer o = offer(*signature_);
  const fsys::path shared_temp = folder_ / "tmp";
  fsys::create_directory(shared_temp);
  // Anyone may create files here but not remove those of others. A folder with a fixed name in it
  // would belong to the first user and shut out the second.
  fsys::permissions(shared_temp, fsys::perms::all | fsys::perms::sticky_bit);
  // The other users must pass through this folder to reach their homes. Execute permission alone
  // allows that without letting them list it.
  fsys::permissions(folder_.path(), fsys::perms::owner_all | fsys::perms::others_exec);
  for (const uid_t uid : {4242u, 65534u}) {
    SCOPED_TRACE(uid);
    const fsys::path home = folder_ / ("home-" + std::to_string(uid));
    fsys::create_directory(home);
    // The child runs as this user and has to create .cache in the home, so the home must belong to
    // it.
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
    // The child answers with the path on success and the error text otherwise, so a single
    // comparison covers both and a failure prints its reason. Its environment points TMPDIR at the
    // shared folder and unsets XDG_CACHE_HOME, which leaves HOME to decide the place.
    const std::string text = support::in_child(
        [&]() -> std::string {
          ::setenv("HOME", home.c_str(), 1);
          ::setenv("TMPDIR", shared_temp.c_str(), 1);
          ::unsetenv("XDG_CACHE_HOME");
          UpdaterSettings s = settings();
          // Replaces the fixture's folder with the one the program works out from the environment,
          // which is what this test is about.
          s.download_folder = download_folder();
          auto got = Updater(s).download(o, {});
          if (!got) return got.error().text;
          return got->path + (read_all(got->path) == bytes ? "" : " (other bytes)");
        },
        uid);
    // Below the user's own home, even though TMPDIR is set: the shared temporary folder must not
    // be chosen.
    const std::string path = (home / ".cache" / "VORNA Update" / "vorna-0.4.1").string();
    EXPECT_EQ(text, path);
    struct stat st {};
    // Looks at the folder and not at the file: it must belong to the user who downloaded and be
    // closed to the others, or the next download would refuse it.
    ASSERT_EQ(::stat(fsys::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace vorna::update
