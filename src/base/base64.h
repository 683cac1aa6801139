#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::base64 {

// Standard alphabet with padding (RFC 4648 section 4).
std::string encode(std::string_view bytes);

// Accepts the standard alphabet with or without padding; anything else is nullopt.
std::optional<std::string> decode(std::string_view text);

}  // namespace vorna::base64
