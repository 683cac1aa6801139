/*
 * Checks and repairs UTF-8, trims white space, folds ASCII case, writes hexadecimal and reads
 * environment variables. Both UTF-8 functions rest on sequence_at, which judges one sequence at a
 * time: invalid_utf8_at stops at the first bad one, and replace_invalid_utf8 carries on past each.
 * Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorna::text {
namespace {

// Length of the valid sequence at `i`, or 0 when the bytes there are not one. `bad` gets the
// length of the maximal invalid subpart (at least 1) so that replacement follows the usual rule.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // These bounds apply to the second byte only; the lead byte may narrow them below. Third and
  // fourth bytes may be anything from 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would be a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    // Counts the bytes accepted so far. For E2 82 41, 82 fits and makes this 2, then 41 fails: the
    // caller skips two bytes and reads 41 afresh.
    bad = k + 1;
  }
  return n;
}

}  // namespace

std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    // Fast path over ASCII, eight bytes at a time while none has its high bit set.
    for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
      // memcpy because the text may not be aligned for a 64-bit read. Byte order does not matter,
      // as the mask tests the high bit of all eight bytes alike.
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080u) break;
    }
    // The fast path can end exactly at the end of the text, where text[i] below would read past
    // it.
    if (i == text.size()) break;
    // Reached with fewer than eight bytes left or a non-ASCII byte among the next eight: step
    // singly up to it.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view text) {
  // Valid text is copied in one go; the loop below runs only when there is something to replace.
  if (!invalid_utf8_at(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) {
      // U+FFFD in UTF-8. `bad` is at least 1, so the loop moves on even when nothing fits.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Bytes from 0x80 up pass unchanged, so the case functions leave multi-byte UTF-8 characters
// intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

namespace {

// The length of the white-space character that `text` begins (or, with `back`, ends) with; 0 when
// it does not.
std::size_t space_at(std::string_view text, bool back) {
  static constexpr std::string_view kSpaces[] = {" ",
                                                 "\t",
                                                 "\n",
                                                 "\v",
                                                 "\f",
                                                 "\r",
                                                 "\xC2\x85",
                                                 "\xC2\xA0",
                                                 "\xE1\x9A\x80",
                                                 "\xE2\x80\x80",
                                                 "\xE2\x80\x81",
                                                 "\xE2\x80\x82",
                                                 "\xE2\x80\x83",
                                                 "\xE2\x80\x84",
                                                 "\xE2\x80\x85",
                                                 "\xE2\x80\x86",
                                                 "\xE2\x80\x87",
                                                 "\xE2\x80\x88",
                                                 "\xE2\x80\x89",
                                                 "\xE2\x80\x8A",
                                                 "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9",
                                                 "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F",
                                                 "\xE3\x80\x80"};
  // No entry begins or ends with another one, so at most one matches and the order of the list is
  // free.
  for (std::string_view s : kSpaces)
    if (back ? text.ends_with(s) : text.starts_with(s)) return s.size();
  return 0;
}

}  // namespace

// Each pass takes off one character. Text that is all white space becomes empty, where space_at
// answers 0 and both loops stop.
std::string_view trim_space(std::string_view text) {
  while (std::size_t n = space_at(text, false)) text.remove_prefix(n);
  while (std::size_t n = space_at(text, true)) text.remove_suffix(n);
  return text;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift gives an index from 0 to 15: byte E9 yields 14 and 9, written
  // "e9".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> env(std::string_view name) {
  // getenv needs a terminated string and a view may lack the terminator, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string env_or(std::string_view name, std::string_view fallback) {
  auto value = env(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace vorna::text
