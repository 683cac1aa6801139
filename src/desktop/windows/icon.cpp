#include "desktop/windows/icon.h"

#include <string>

namespace vorna::desktop::windows {

bool is_png(std::string_view bytes) {
  return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
}

Result<UniqueIcon> icon_from_png(std::string_view png, std::string_view what) {
  if (!is_png(png)) return fail(std::string(what) + " is not a PNG image");
  // The function reads the buffer only; its parameter is not const.
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(png.data()));
  HICON icon = ::CreateIconFromResourceEx(bits, static_cast<DWORD>(png.size()), TRUE, 0x00030000, 0,
                                          0, LR_DEFAULTCOLOR);
  if (!icon)
    return fail(std::string(what) +
                " could not be made: " + system::windows::win_error_text(::GetLastError()));
  return UniqueIcon(icon);
}

}  // namespace vorna::desktop::windows
