/*
 * Reads JSON text into nlohmann values with three degrees of strictness and writes values back as
 * compact text or as text fit for a script. parse and parse_explained both use the library's own
 * DOM parser and differ in the error they give; parse_strict feeds the library's parse events to
 * StrictDom instead, which can stop at a repeated key. On the way out script_literal goes through
 * script_value, which rewrites what dump produced.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace vorna::json {
namespace {

using nlohmann::json;

// "[json.exception.parse_error.101] parse error at ...": the bracketed id says nothing to a user.
std::string reader_message(std::string_view what) {
  // Cut only when both the opening and the closing "] " are found; a message of another shape
  // comes back whole.
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Builds a DOM like nlohmann's own parser, but refuses a key given twice in one object.
class StrictDom {
 public:
  explicit StrictDom(json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) {
    json* j = put(json::object());
    if (!j) return false;
    // put answers where the new container is stored. That address stays on the stack, so the
    // values that follow land inside it, until end_object pops it.
    stack_.push_back(j);
    return true;
  }
  bool key(json::string_t& k) {
    json& obj = *stack_.back();
    if (obj.contains(k)) return fail_with("duplicate key `" + k + "`");
    // One field is enough for nested objects: the value's event follows its key at once, so put
    // has used the outer key before an inner one overwrites it.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* j = put(json::array());
    if (!j) return false;
    stack_.push_back(j);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = reader_message(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  json* put(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      // push_back may move the array's elements, yet no pointer on the stack dangles: a child
      // container is popped before its next sibling is added.
      return &parent.back();
    }
    return &(parent[pending_key_] = std::move(value));
  }
  bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
  auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse shows only as a discarded value, so this test must come
  // before the value is handed out.
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

Result<nlohmann::json> parse_explained(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(reader_message(e.what()));
  }
}

Result<nlohmann::json> parse_strict(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return fail("the text is empty");
  json root;
  StrictDom dom(root);
  // The last two arguments refuse text after the value and treat comments as errors.
  if (!json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, true, false))
    return fail(dom.error().empty() ? "invalid JSON" : dom.error());
  return root;
}

std::string dump(const nlohmann::json& value) {
  // -1 puts everything on one line; false leaves non-ASCII characters as UTF-8, which is why
  // script_value has to look for bytes and not for escapes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string script_value(const nlohmann::json& value) {
  const std::string text = dump(value);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte decides.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string script_literal(std::string_view text) {
  return script_value(nlohmann::json(std::string(text)));
}

}  // namespace vorna::json
