/*
 * Splits an address into its parts, resolves references against it and writes it back, and encodes
 * and decodes percent escapes and form data. Parsing stores normalized parts: scheme and host in
 * lower case, a default port as -1, escapes added and, when there is an authority, dot segments
 * removed. Resolving copies the base and replaces what the reference supplies, or hands the text
 * back to the parser when it names its own scheme or host. The origin check resolves first and
 * compares afterwards, so it judges the address actually reached.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.h"

namespace vorna {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Blanks, controls and bytes above 0x7E become %XX; everything else stays as written.
std::string encode_loose(std::string_view s) {
  // "%" itself is left alone, so escapes already in the text survive and a second pass changes
  // nothing. A blank, 0x20, becomes "%20": the high four bits pick "2", the low four "0".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // "/a/b/../c" collects a and b, drops b at "..", then adds c: "/a/c". A ".." with nothing left
  // to drop is ignored, so a path cannot climb above its root.
  std::vector<std::string_view> out;
  bool absolute = !in.empty() && in.front() == '/';
  size_t i = absolute ? 1 : 0;
  bool trailing = false;
  // "<=" lets a final slash yield one last empty segment, which is how "/a/" keeps its slash.
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string path = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) path += '/';
    path += out[k];
  }
  // A path ending in a dot segment names a folder: "/a/b/.." gives "/a/", not "/a".
  if (trailing && !path.empty() && path.back() != '/') path += '/';
  return path;
}

// Compares exactly, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// An empty host passes here; the parser decides which schemes may have one. A colon is accepted
// only in a host that starts with "[", the bracketed form of IPv6.
bool valid_host(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '<' || c == '>' ||
        c == '^' || c == '|' || c == '%' || c == '"' || (c == ':' && !h.starts_with('[')))
      return false;
  }
  return true;
}

// Browsers read a backslash before the query as a slash in the special schemes' addresses
// (`https:\\evil.example\x` is https://evil.example/x).
std::string slashes_as_browsers_read(std::string_view scheme, std::string_view text) {
  std::string out(text);
  if (!is_special(scheme)) return out;
  // npos is the largest size_t, so when neither mark is present the whole text is converted.
  const size_t end = std::min(out.find('?'), out.find('#'));
  for (size_t i = 0; i < out.size() && i < end; ++i)
    if (out[i] == '\\') out[i] = '/';
  return out;
}

}  // namespace

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Port 0 counts as written; only a negative port falls back to the scheme's default.
int Url::effective_port() const { return port_ >= 0 ? port_ : default_port(scheme_); }

std::optional<Url> Url::parse(std::string_view text) {
  // Browsers drop surrounding C0 controls and blanks.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i])) return std::nullopt;
  Url u;
  u.scheme_ = vorna::text::ascii_lower(text.substr(0, colon));
  // This must come before the search for "//" and the end of the host, so that both see the
  // slashes a browser would. The string also has to outlive `rest`, which is a view into it.
  const std::string read = slashes_as_browsers_read(u.scheme_, text.substr(colon + 1));
  std::string_view rest = read;

  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "p#a?b" has no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment_ = encode_loose(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query_ = encode_loose(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority_ = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" ends the user information, so an earlier one stays within it instead of
    // starting the host.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo_ = auth.substr(0, at);
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth;
    std::string_view port;
    // The colons inside brackets are part of the host, so a port is looked for only after "]":
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (auth.starts_with('[')) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
    }
    // The split was at the last colon, so "a:b:80" arrives here as host "a:b" and is refused.
    if (!valid_host(host)) return std::nullopt;
    u.host_ = vorna::text::ascii_lower(host);
    if (!port.empty()) {
      int p = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // The digits must fill the whole port text: "80x" stops early, 70000 is out of range, and a
      // number too large for int sets `ec`.
      if (ec != std::errc{} || ptr != port.data() + port.size() || p < 0 || p > 65535)
        return std::nullopt;
      u.port_ = p == default_port(u.scheme_) ? -1 : p;
    }
    if (is_special(u.scheme_) && u.scheme_ != "file" && u.host_.empty()) return std::nullopt;
    u.path_ = remove_dot_segments(encode_loose(rest.empty() ? "/" : rest));
  } else {
    if (is_special(u.scheme_)) return std::nullopt;  // "http:foo" is not an address of ours
    u.path_ = encode_loose(rest);
  }
  return u;
}

std::optional<Url> Url::resolve(std::string_view ref) const {
  while (!ref.empty() && static_cast<unsigned char>(ref.front()) <= 0x20) ref.remove_prefix(1);
  while (!ref.empty() && static_cast<unsigned char>(ref.back()) <= 0x20) ref.remove_suffix(1);
  // An absolute reference stands on its own.
  if (size_t colon = ref.find(':'); colon != std::string_view::npos && colon > 0 &&
                                    std::isalpha(static_cast<unsigned char>(ref[0]))) {
    // A colon alone does not make a scheme: in "a/b:c" the slash comes first, so the text is a
    // relative path.
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(ref[i]);
    if (scheme) return parse(ref);
  }
  const std::string read = slashes_as_browsers_read(scheme_, ref);
  ref = read;
  // A reference starting with "//" keeps only the base's scheme; host, path and the rest come from
  // the reference.
  if (ref.starts_with("//")) return parse(scheme_ + ":" + std::string(ref));
  if (!has_authority_) return std::nullopt;  // no base for "mailto:" and the like

  Url u = *this;
  u.fragment_.reset();
  std::string_view rest = ref;
  std::optional<std::string> frag, query;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = encode_loose(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = encode_loose(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a path the base's path stays, and its query too unless the reference brings one: "#f"
  // keeps the query, "?q" replaces it.
  if (rest.empty()) {
    if (query) u.query_ = query;
  } else {
    std::string path = encode_loose(rest);
    if (path.front() != '/') {
      // The part after the base's last slash is replaced: "/a/b" with "../c" becomes "/a/../c",
      // which the dot removal turns into "/c".
      size_t slash = path_.rfind('/');
      path = (slash == std::string::npos ? std::string("/") : path_.substr(0, slash + 1)) + path;
    }
    u.path_ = remove_dot_segments(path);
    // A new path discards the base's query even when the reference has none.
    u.query_ = query;
  }
  u.fragment_ = frag;
  return u;
}

std::string Url::str() const {
  std::string s = scheme_ + ":";
  if (has_authority_) {
    s += "//";
    if (!userinfo_.empty()) s += userinfo_ + "@";
    s += host_;
    if (port_ >= 0) s += ":" + std::to_string(port_);
  }
  s += path_;
  // An empty query differs from an absent one: "?" is written for the first and nothing for the
  // second.
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  return s;
}

// Entries of `also` must match exactly, so they need lower-case scheme and host and the effective
// port, such as 443 for https rather than -1.
Result<Url> same_site(std::string_view page, std::string_view address,
                      const std::vector<Origin>& also) {
  const auto base = Url::parse(page);
  if (!base) return fail("not a URL");
  auto resolved = base->resolve(address);
  if (!resolved) return fail("not a URL");
  if (!resolved->same_origin(*base) &&
      std::find(also.begin(), also.end(), resolved->origin()) == also.end())
    return fail("not the site's URL");
  return *resolved;
}

// Unlike encode_loose this also escapes "%" and "/", so it must run once, on raw text: "a b/c"
// becomes "a%20b%2Fc".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Makes a single pass and does not reread its output: "%2541" becomes "%41", not "A". "+" is left
// as it is.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a "%" or "%4" at the end is copied as written.
    // "%4a" gives 4 * 16 + 10 = 74, "J".
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pairs keep their order and repeated keys are all returned. Splitting comes before decoding, so
// "%26" or "%3D" within a value does not split it.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string piece(query.substr(i, amp - i));
    i = amp + 1;
    if (piece.empty()) continue;
    // Blanks are put in before decoding; the other way round, a "%2B" that stands for a real plus
    // would turn into a blank.
    for (char& c : piece)
      if (c == '+') c = ' ';
    size_t eq = piece.find('=');
    // With no "=", `eq` is npos and substr takes the whole piece as the key, with an empty value.
    // "a=1=2" gives the value "1=2".
    std::string key = piece.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
    out.emplace_back(percent_decode(key), percent_decode(value));
  }
  return out;
}

}  // namespace vorna
