// The one place JSON text is read and written for scripts. Headers that only pass values around
// include <nlohmann/json_fwd.hpp>; the full library is included in .cpp files. Pure; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::json {

// Lenient reading: RFC 8259 (no comments), nothing but white space after the value; a key given
// twice in one object is taken, the last one wins. Fails with "invalid JSON".
Result<nlohmann::json> parse(std::string_view text);
// The same, failing with the reader's own message without its bracketed id, e.g.
// "parse error at line 1, column 3: syntax error while parsing object key - ...".
Result<nlohmann::json> parse_explained(std::string_view text);

// Strict reading, for what the user writes and what must mean one thing: a key given twice in
// one object is refused ("duplicate key `<key>`"), only space, tab, LF and CR may stand around
// the value, and text that is nothing else fails with "the text is empty"; other errors are the
// reader's message as parse_explained gives it.
Result<nlohmann::json> parse_strict(std::string_view text);

// Compact text; object members in ascending byte order of their keys (nlohmann::json keeps
// objects sorted). Invalid UTF-8 in strings is replaced rather than thrown.
std::string dump(const nlohmann::json& value);
// The same for a value whose object members keep the order they were added in.
std::string dump(const nlohmann::ordered_json& value);

// A value written to be pasted into a script: compact (as dump()), and besides JSON's own escapes
// "<", U+2028 and U+2029 are escaped inside strings, so "</script>" or a line separator never
// ends anything.
std::string script_value(const nlohmann::json& value);
// script_value of one text: a string literal.
std::string script_literal(std::string_view text);

}  // namespace vorna::json
