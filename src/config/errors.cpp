/*
 * Builds the texts a page is answered with when its command call fails; the two detail functions
 * supply the part that invalid_argument_text puts after its colon.
 */
#include "config/errors.h"

#include <nlohmann/json.hpp>

namespace vorna::config {

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

std::string missing_key_detail(std::string_view key) {
  return "missing required key `" + std::string(key) + "`";
}

// Numbers are echoed through dump(), so 7 gives "the integer 7" and 1.5 "the number 1.5". Strings,
// arrays and objects are named by type alone, so their content, whatever its length, stays out of
// the text.
std::string wrong_type_detail(const nlohmann::json& value, std::string_view expected) {
  std::string found;
  if (value.is_null())
    found = "null";
  else if (value.is_boolean())
    found = "a boolean";
  else if (value.is_number_integer())
    found = "the integer " + value.dump();
  else if (value.is_number_float())
    found = "the number " + value.dump();
  else if (value.is_string())
    found = "a string";
  else if (value.is_array())
    found = "an array";
  else
    found = "an object";
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace vorna::config
