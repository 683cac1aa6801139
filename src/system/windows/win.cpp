/*
 * Converts text between UTF-8 and UTF-16 and words Win32 error codes. Both conversions call the
 * API twice, first for the length and then for the text, and the error text goes through the
 * UTF-16 to UTF-8 one.
 */
#include "system/windows/win.h"

#include "base/error.h"
#include "base/text.h"

namespace vorna::system::windows {

std::wstring widen(std::string_view utf8) {
  // The API rejects a length of 0, so empty input returns before it.
  if (utf8.empty()) return {};
  const std::string valid = text::replace_invalid_utf8(utf8);
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  // The length was passed explicitly, so n counts no terminator.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string win_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string message;
  if (n > 0 && buf) message = narrow(std::wstring_view(buf, n));
  // FormatMessageW allocated this buffer with LocalAlloc; narrow has already copied the text.
  if (buf) ::LocalFree(buf);
  // The system's text ends in a line break, which must go before the full stop can be reached.
  message = std::string(text::trim_space(message));
  while (!message.empty() && message.back() == '.') message.pop_back();
  if (message.empty()) message = "error " + std::to_string(code);
  return system_error_text(message, static_cast<int>(code));
}

}  // namespace vorna::system::windows
