// Icons from PNG bytes and the records of the notification area (Shell_NotifyIcon). Windows code
// only; any thread.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

struct DestroyIconFn {
  void operator()(HICON icon) const { ::DestroyIcon(icon); }
};
// Owns an icon (DestroyIcon).
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, DestroyIconFn>;

// Whether `bytes` start with the PNG signature.
bool is_png(std::string_view bytes);

// An icon of the image's own size from PNG bytes (CreateIconFromResourceEx reads PNG data).
// Errors: "<what> is not a PNG image", "<what> could not be made: <system error>".
Result<UniqueIcon> icon_from_png(std::string_view png, std::string_view what);

// The record of icon `id` of `window` whose callbacks come as `callback` (uFlags: NIF_MESSAGE).
inline NOTIFYICONDATAW notify_icon_data(HWND window, UINT id, UINT callback) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  data.uFlags = NIF_MESSAGE;
  data.uCallbackMessage = callback;
  return data;
}

// Copies `text` (UTF-8) into a fixed field of the record, cut to fit with its terminator.
template <size_t N>
void copy_field(wchar_t (&field)[N], std::string_view text) {
  std::wstring wide = system::windows::widen(text);
  size_t n = std::min(wide.size(), N - 1);
  // Never cut a surrogate pair in two.
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::copy_n(wide.begin(), n, field);
  field[n] = L'\0';
}

}  // namespace vorna::desktop::windows
