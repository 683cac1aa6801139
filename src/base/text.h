// Small text helpers every layer uses: ASCII case, hexadecimal, UTF-8 checks and the process
// environment. No locale is consulted anywhere: "ASCII" means bytes A-Z and a-z only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::text {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::string_view bytes);

// The offset of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are invalid); nullopt when the whole text is valid.
std::optional<std::size_t> invalid_utf8_at(std::string_view text);
inline bool is_utf8(std::string_view text) { return !invalid_utf8_at(text); }
// `text` with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string replace_invalid_utf8(std::string_view text);
// `text` without the white space at both ends: the characters Unicode calls White_Space (ASCII
// blanks and line ends, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). A view into `text`.
std::string_view trim_space(std::string_view text);

// A variable of the process environment; nullopt when it is not set (set but empty is "").
std::optional<std::string> env(std::string_view name);
// The variable's value, or `fallback` when it is unset or empty.
std::string env_or(std::string_view name, std::string_view fallback);

}  // namespace vorna::text
