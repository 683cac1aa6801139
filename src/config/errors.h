// The framework's error texts: what a page is answered for a command that does not exist or for
// arguments it cannot read. They are part of the configuration because the page code matches
// them; every reader of command arguments (the page protocol, the command table, the TradingView
// link) builds its errors from these, so they read one way everywhere. Pure; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vorna::config {

// "command <command> not found"
std::string unknown_command_text(std::string_view command);
// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail);
// The two details every command's argument reader uses: "missing required key `<key>`" and
// "invalid type: <what was found>, expected <expected>" (found: "null", "a boolean",
// "the integer 7", "the number 1.5", "a string", "an array", "an object").
std::string missing_key_detail(std::string_view key);
std::string wrong_type_detail(const nlohmann::json& value, std::string_view expected);

}  // namespace vorna::config
