/*
 * Turns accelerator text into a Shortcut and back into text for messages. The parser splits at
 * "+", lowercases and trims each part, then tries it as a modifier and, failing that, as a key.
 * Aliases collapse into one modifier bit or one key spelling, so different spellings of a
 * combination give the same Shortcut. The code keeps no state between calls.
 */
#include "desktop/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace vorna::desktop {
namespace {

// Expects a lowercase name. No value means only that the name is not a modifier, and the parser
// then tries it as a key.
std::optional<uint8_t> modifier_bit(const std::string& name) {
  if (name == "shift") return static_cast<uint8_t>(Modifier::Shift);
  if (name == "control" || name == "ctrl" || name == "cmdorctrl" || name == "commandorcontrol" ||
      name == "cmdorcontrol" || name == "commandorctrl")
    return static_cast<uint8_t>(Modifier::Control);
  if (name == "alt" || name == "option") return static_cast<uint8_t>(Modifier::Alt);
  if (name == "super" || name == "meta" || name == "cmd" || name == "command")
    return static_cast<uint8_t>(Modifier::Super);
  return std::nullopt;
}

std::optional<std::string> key_name(const std::string& name) {
  // Settles single characters first, so "f" alone is the letter F and the function-key test below
  // can rely on a second character.
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= '0' && c <= '9') return name;
    return std::nullopt;
  }
  if (name[0] == 'f' && name.size() <= 3 &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most two digits get here, so stoi can neither throw nor overflow. "f12" gives "F12",
    // while "f0", "f05" and "f25" are refused.
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24 && name[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNamed{{
      {"space", "Space"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"tab", "Tab"},
      {"backspace", "Backspace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "PageUp"},
      {"pagedown", "PageDown"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"arrowup", "Up"},
  }};
  for (auto [k, v] : kNamed)
    if (name == k) return std::string(v);
  return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_accelerator(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  size_t start = 0;
  if (text.empty()) return fail("empty accelerator");
  // The bound includes text.size() so that a trailing "+" is caught: for "Ctrl+", start becomes 5,
  // the size, and one more pass finds an empty part. After a last part without "+", start is size
  // + 1 and the loop ends.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string token = text::ascii_lower(text.substr(start, plus - start));
    start = plus + 1;
    // Surrounding blanks of a token are allowed ("Ctrl + H").
    token.erase(0, token.find_first_not_of(' '));
    // For an all-blank token the erase above has emptied it; npos + 1 wraps to 0 here, so it stays
    // empty and is refused below.
    token.erase(token.find_last_not_of(' ') + 1);
    if (token.empty())
      return fail("couldn't parse accelerator `" + std::string(text) + "`: empty part");
    // Checked before the modifiers, so "H+Ctrl" fails just as "H+J" does.
    if (have_key) {
      return fail("couldn't parse accelerator `" + std::string(text) + "`: the key must come last");
    }
    if (auto bit = modifier_bit(token)) {
      // Repeating a modifier changes nothing: "Ctrl+Control+H" equals "Ctrl+H".
      shortcut.modifiers |= *bit;
      continue;
    }
    auto key = key_name(token);
    if (!key)
      return fail("couldn't parse accelerator `" + std::string(text) + "`: unknown key `" + token +
                  "`");
    shortcut.key = *key;
    have_key = true;
  }
  if (!have_key) return fail("couldn't parse accelerator `" + std::string(text) + "`: no key");
  return shortcut;
}

std::string to_string(const Shortcut& s) {
  std::string out;
  auto add = [&](Modifier m, const char* name) {
    if (s.modifiers & static_cast<uint8_t>(m)) out += std::string(name) + "+";
  };
  // The order is fixed here, not taken from the input: "shift+ctrl+h" reads back as
  // "Ctrl+Shift+H".
  add(Modifier::Control, "Ctrl");
  add(Modifier::Alt, "Alt");
  add(Modifier::Shift, "Shift");
  add(Modifier::Super, "Super");
  return out + s.key;
}

std::string already_registered_text(const Shortcut& shortcut) {
  return "the shortcut " + to_string(shortcut) + " is already registered";
}

std::string held_elsewhere_text(const Shortcut& shortcut) {
  return "the shortcut " + to_string(shortcut) + " is held by another program";
}

}  // namespace vorna::desktop
