// The program the Windows contract backend registers for the https, http and mailto schemes. It
// appends each argument it gets, one per line, to the file VORNA_RECORD_TO names (one write per
// start, so starts that overlap do not mix their lines).
#include <string>

#include "system/windows/win.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t target[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"VORNA_RECORD_TO", target, 1024);
  if (n == 0 || n >= 1024) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += vorna::system::windows::narrow(argv[i]) + "\n";
  vorna::system::windows::UniqueHandle file(
      ::CreateFileW(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 1;
  DWORD written = 0;
  return ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)
             ? 0
             : 1;
}
