// The accelerator grammar. Oracle: an accepted accelerator prints as text that reads back as the
// same shortcut (and prints the same); letter case never changes the answer; the key is one the
// grammar names, and a modifier bit outside the four is never set.
#include <cstdint>
#include <string>

#include "desktop/accelerator.h"
#include "fuzz.h"

namespace {

bool known_key(const std::string& key) {
  if (key.size() == 1) return (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9');
  for (int n = 1; n <= 24; ++n)
    if (key == "F" + std::to_string(n)) return true;
  for (const char* named : {"Space", "Enter", "Tab", "Backspace", "Delete", "Insert", "Home", "End",
                            "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Escape"})
    if (key == named) return true;
  return false;
}

std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::desktop;
  const std::string_view text = vorna::fuzz::as_text(data, size);
  const auto parsed = parse_accelerator(text);
  const auto upper = parse_accelerator(with_case(text, true));
  const auto lower = parse_accelerator(with_case(text, false));
  FUZZ_CHECK(parsed.has_value() == upper.has_value());
  FUZZ_CHECK(parsed.has_value() == lower.has_value());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  FUZZ_CHECK(*parsed == *upper && *parsed == *lower);
  FUZZ_CHECK(known_key(parsed->key));
  const std::uint8_t all =
      static_cast<std::uint8_t>(Modifier::Shift) | static_cast<std::uint8_t>(Modifier::Control) |
      static_cast<std::uint8_t>(Modifier::Alt) | static_cast<std::uint8_t>(Modifier::Super);
  FUZZ_CHECK((parsed->modifiers & ~all) == 0);
  const std::string printed = to_string(*parsed);
  const auto again = parse_accelerator(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(to_string(*again) == printed);
  return 0;
}
