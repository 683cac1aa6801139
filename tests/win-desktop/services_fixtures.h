// What the desktop services' tests share: a small PNG image, a diagnostics sink that keeps its
// lines, a window's child windows. Windows code only.
#pragma once

#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "system/windows/win.h"

namespace vorna::wintest {

// A 16 x 16 red square.
inline const std::string kPng16(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00"
    "\x10\x08\x06\x00\x00\x00\x1f\xf3\xff\x61\x00\x00\x00\x19\x49\x44\x41\x54\x78\xda\x63\x38\xa1"
    "\xa1\xf1\x9f\x12\xcc\x30\x6a\xc0\xa8\x01\xa3\x06\x0c\x17\x03\x00\xa9\x32\x17\x1f\x4c\x00\xf5"
    "\x0f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    82);

// Keeps the lines it is given (the thread that runs the services).
struct Lines {
  std::vector<std::string> lines;
  Diagnostics sink() {
    return Diagnostics([this](const std::string& line) { lines.push_back(line); });
  }
};

// The child windows of `window`, its children's children among them.
inline std::vector<HWND> child_windows(HWND window) {
  std::vector<HWND> out;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(data)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace vorna::wintest
