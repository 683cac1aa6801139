#include "base/json.h"

#include <nlohmann/json.hpp>

namespace vorna::json {

Result<nlohmann::json> parse(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string script_literal(std::string_view text) {
  std::string quoted = dump(nlohmann::json(std::string(text)));
  std::string out;
  out.reserve(quoted.size() + 8);
  for (size_t i = 0; i < quoted.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(quoted[i]);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == 0xE2 && i + 2 < quoted.size() && static_cast<unsigned char>(quoted[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(quoted[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(quoted[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(quoted[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vorna::json
