// UTF-8 checks for texts that come from other programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::system {

// The offset of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are invalid); nullopt when the whole text is valid.
std::optional<std::size_t> invalid_utf8_at(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string replace_invalid_utf8(std::string_view text);

}  // namespace vorna::system
