// The window-state file reader. Oracle: every state it keeps is sane (whole coordinates within
// the bounds, a size of at least 1 and at most the bound, so the scaled size is finite and
// positive, a frame offset from 0 to its bound), the states written out again read back equal and
// write back byte for byte the same, and every label it keeps is a member of the file's top-level
// object.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/window_state.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::desktop;
  const std::string_view text = vorna::fuzz::as_text(data, size);
  const auto states = parse_window_states(text);
  if (states.empty()) return 0;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(doc.is_object());
  for (const auto& [label, s] : states) {
    FUZZ_CHECK(doc.contains(label));
    FUZZ_CHECK(std::abs(std::int64_t{s.position.x}) <= kMaxWindowCoordinate);
    FUZZ_CHECK(std::abs(std::int64_t{s.position.y}) <= kMaxWindowCoordinate);
    FUZZ_CHECK(s.size.width >= 1 && s.size.width <= kMaxWindowExtent);
    FUZZ_CHECK(s.size.height >= 1 && s.size.height <= kMaxWindowExtent);
    FUZZ_CHECK(s.frame_offset.x >= 0 && s.frame_offset.x <= kMaxFrameInset);
    FUZZ_CHECK(s.frame_offset.y >= 0 && s.frame_offset.y <= kMaxFrameInset);
    // What restore() applies at the smallest scale a monitor reports.
    const double logical = s.size.width / 0.25;
    FUZZ_CHECK(std::isfinite(logical) && logical > 0);
  }
  const std::string file = serialize_window_states(states);
  const auto again = parse_window_states(file);
  FUZZ_CHECK(again == states);
  FUZZ_CHECK(serialize_window_states(again) == file);
  return 0;
}
