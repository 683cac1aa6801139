// A program the Windows tests start:
//   args A B ...      prints each argument as it arrived, one per line
//   sleep MS          prints "started", then sleeps MS milliseconds
//   outlive FILE      starts "after <own id> FILE" detached, prints "<own id> <its id>", ends
//   after ID FILE     waits (up to 30 s) for process ID to end, then writes
//                     "<own id> outlived <ID>" to FILE

#include <memory>
#include <string>
#include <vector>

#include "system/windows/win.h"
#include "system/windows/windows_system.h"

namespace win = vorna::system::windows;

namespace {

void print(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::vector<std::string> arguments() {
  int count = 0;
  std::unique_ptr<wchar_t*, decltype(&::LocalFree)> argv(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  std::vector<std::string> out;
  for (int i = 0; argv && i < count; ++i) out.push_back(win::narrow(argv.get()[i]));
  return out;
}

std::string self_path() {
  wchar_t self[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  return win::narrow(std::wstring_view(self, n));
}

}  // namespace

int main() {
  const auto args = arguments();
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) print(args[i] + "\n");
    return 0;
  }
  if (mode == "sleep" && args.size() == 3) {
    print("started\n");
    ::Sleep(static_cast<DWORD>(std::stoul(args[2])));
    return 0;
  }
  if (mode == "outlive" && args.size() == 3) {
    win::WindowsSystem system;
    auto child = system.spawn_detached(self_path(),
                                       {"after", std::to_string(::GetCurrentProcessId()), args[2]});
    if (!child) {
      print("error: " + child.error() + "\n");
      return 1;
    }
    print(std::to_string(::GetCurrentProcessId()) + " " + std::to_string(*child) + "\n");
    return 0;
  }
  if (mode == "after" && args.size() == 4) {
    const auto parent = static_cast<DWORD>(std::stoul(args[2]));
    win::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, parent));
    if (process && ::WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) return 3;
    win::UniqueHandle file(::CreateFileW(win::widen(args[3]).c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 4;
    const std::string line = std::to_string(::GetCurrentProcessId()) + " outlived " + args[2];
    DWORD written = 0;
    ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 0;
  }
  return 2;
}
