// The states the persist helper writes, one per step number, so that a reader can tell which step
// a desktop.json holds and whether it holds all of it. Lengths differ from step to step (up to
// 12 KiB), so a file cut short or mixed from two steps never passes for a whole one.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/prefs.h"

namespace vorna::fault {

inline shell::Saved persist_state(std::uint64_t step) {
  shell::Saved s;
  s.theme = "step " + std::to_string(step) + " " +
            std::string(static_cast<std::size_t>(step * 7919 % 12288),
                        static_cast<char>('a' + step % 26));
  s.tv_port = static_cast<std::uint16_t>(step % 65536);
  s.prefs.closeToTray = step % 2 == 0;
  s.prefs.hotkeys.backdrop = "Ctrl+Alt+" + std::to_string(step % 10);
  return s;
}

// The step a state's theme names; nullopt when it names none.
inline std::optional<std::uint64_t> persist_step(const shell::Saved& s) {
  if (!s.theme.starts_with("step ")) return std::nullopt;
  std::uint64_t step = 0;
  const char* first = s.theme.data() + 5;
  const char* last = s.theme.data() + s.theme.size();
  const auto [end, ec] = std::from_chars(first, last, step);
  if (ec != std::errc{} || end == first) return std::nullopt;
  return step;
}

}  // namespace vorna::fault
