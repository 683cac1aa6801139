// The table of Origin headers the channel gate admits or refuses, for a call of `command`: the
// same cases on every platform, built from that platform's local origin (config::kLocalOrigin).
// Header only; builds for Windows too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::support {

struct OriginCase {
  std::string what;
  std::optional<std::string> origin;  // the Origin header; none: the request has none
  std::string refusal;                // the gate's text; empty: admitted
};

// `local` is the platform's local origin ("scheme://host"); `other_local` the other platform's.
inline std::vector<OriginCase> origin_cases(std::string_view local, std::string_view other_local,
                                            const std::string& command) {
  const std::string elsewhere =
      "command " + command + " refused: the page is not on the app's origin";
  const std::string l(local);
  const std::string scheme = l.substr(0, l.find("://"));
  const std::string host = l.substr(l.find("://") + 3);
  const std::string other_scheme = scheme == "https" ? "http" : "https";
  return {
      {"the local origin", l, ""},
      {"another host under .localhost", scheme + "://evil.localhost", elsewhere},
      {"the local host as a prefix of another", l + ".evil.com", elsewhere},
      {"the local host under another scheme", other_scheme + "://" + host, elsewhere},
      {"the local host on a port", l + ":8080", elsewhere},
      {"an opaque origin", "null", elsewhere},
      {"the other platform's local origin", std::string(other_local), elsewhere},
      {"no origin", std::nullopt, "command " + command + " refused: the request has no origin"},
  };
}

}  // namespace vorna::support
