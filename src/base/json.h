// JSON helpers. Headers that only pass values around include <nlohmann/json_fwd.hpp>; the full
// library is included in .cpp files.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::json {

// Strict RFC 8259 parse (no comments, no trailing text other than white space).
Result<nlohmann::json> parse(std::string_view text);

// Compact text; object members in ascending byte order of their keys (nlohmann::json keeps
// objects sorted). Invalid UTF-8 in strings is replaced rather than thrown.
std::string dump(const nlohmann::json& value);
// The same for a value whose object members keep the order they were added in.
std::string dump(const nlohmann::ordered_json& value);

// A JSON string literal of `text` that is safe to paste into a script: besides JSON's own escapes,
// "<", U+2028 and U+2029 are escaped, so "</script>" or a line separator never ends anything.
std::string script_literal(std::string_view text);

}  // namespace vorna::json
