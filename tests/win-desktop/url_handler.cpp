// A program the opener's tests register as the handler of a scheme:
//   url_handler FILE ARG...   writes each ARG, one per line, to FILE (whole: written beside it,
//                             then moved into place)
#include <string>

#include "system/windows/win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::string text;
  for (int i = 2; i < argc; ++i) text += vorna::system::windows::narrow(argv[i]) + "\n";
  std::wstring target = argv[1], partial = target + L".partial";
  {
    vorna::system::windows::UniqueHandle file(::CreateFileW(
        partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 1;
    DWORD written = 0;
    if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
      return 1;
  }
  return ::MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
