// Absolute and relative addresses (RFC 3986 with the usual browser habits: lower-case scheme and
// host, default ports dropped, dot segments removed, blanks and non-ASCII bytes percent-encoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorna {

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;  // effective port: the scheme's default when the address names none; -1 unknown
  friend bool operator==(const Origin&, const Origin&) = default;
};

class Url {
 public:
  // An absolute address; nullopt when `text` is not one.
  static std::optional<Url> parse(std::string_view text);
  // `ref` resolved against this address (ref may be absolute, a path, a query, a fragment...).
  std::optional<Url> resolve(std::string_view ref) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The port written in the address, or -1.
  int port() const { return port_; }
  // The port written, else the scheme's default (http 80, https 443, ws 80, wss 443), else -1.
  int effective_port() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_authority() const { return has_authority_; }

  Origin origin() const { return {scheme_, host_, effective_port()}; }
  bool same_origin(const Url& other) const { return origin() == other.origin(); }

  std::string str() const;

 private:
  std::string scheme_;
  bool has_authority_ = false;
  std::string userinfo_;
  std::string host_;
  int port_ = -1;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `address` read relative to the page at `page` (an absolute address, an absolute path, a relative
// path, a query...), accepted only on the page's own origin (scheme, host and effective port) or
// on one of `also`. Errors: "not a URL" when `page` or the resolved address does not parse, "not
// the site's URL" when the origin is neither.
Result<Url> same_site(std::string_view page, std::string_view address,
                      const std::vector<Origin>& also = {});

// The scheme's default port, or -1.
int default_port(std::string_view scheme);

// "a=1&b=x+y%21" as form data: pairs split at "&", key and value at the first "=", "+" is a blank,
// then percent-decoded (a broken escape stays as written). Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

std::string percent_decode(std::string_view text);
// Every byte but the ASCII letters, digits and "-_.~" as "%XX" (upper-case hex digits): the text
// as one component of an address (a query value, a path segment).
std::string percent_encode(std::string_view text);

}  // namespace vorna
