#include "win_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/windows/win.h"
#include "system/windows/windows_system.h"

namespace vorna::wintest {

namespace fs = std::filesystem;
using system::windows::narrow;
using system::windows::UniqueKey;
using system::windows::widen;

TempFolder::TempFolder() {
  const auto temp = system::windows::known_folder(system::windows::KnownFolder::Temp);
  if (!temp) throw std::runtime_error("no temporary folder");
  static int serial = 0;
  // The process id keeps parallel runs apart and the serial keeps folders within one run apart:
  // process 1234 gets vorna-win-test-1234-1, then -2. Ids are reused, so a leftover folder of that
  // name is removed first.
  path_ = *temp + "\\vorna-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(++serial);
  fs::remove_all(fs::path(widen(path_)));
  fs::create_directories(fs::path(widen(path_)));
}

TempFolder::~TempFolder() {
  // The error_code overload does not throw on a file system error such as a file still being open,
  // which in a destructor would end the program.
  std::error_code ignored;
  fs::remove_all(fs::path(widen(path_)), ignored);
}

std::string TempFolder::operator/(std::string_view name) const {
  return path_ + "\\" + std::string(name);
}

std::string beside_this_program(std::string_view name) {
  wchar_t self[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  fs::path p(std::wstring(self, n));
  return narrow((p.parent_path() / widen(name)).wstring());
}

std::string helper_exe() { return beside_this_program("win_helper.exe"); }

void write_file(const std::string& path, std::string_view bytes) {
  const fs::path p(widen(path));
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing here brings out write errors that the stream's buffer would otherwise hold back until
  // the destructor, where they go unseen.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) { return support::read_all(fs::path(widen(path))); }

void copy_file(const std::string& from, const std::string& to) {
  fs::copy_file(fs::path(widen(from)), fs::path(widen(to)), fs::copy_options::overwrite_existing);
}

void set_raw_value(bool machine, std::string_view path, std::string_view name, RawType type,
                   std::string_view text) {
  UniqueKey key;
  // A failed ASSERT leaves only this function; the calling test runs on unless it checks for the
  // failure. KEY_WOW64_64KEY picks the 64-bit view even in a 32-bit process.
  ASSERT_EQ(
      ::RegCreateKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, widen(path).c_str(), 0,
                        nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr),
      ERROR_SUCCESS);
  std::wstring data = widen(text);
  DWORD kind = REG_SZ;
  if (type == RawType::ExpandSz) kind = REG_EXPAND_SZ;
  if (type == RawType::MultiSz) {
    kind = REG_MULTI_SZ;
    // "a\nb" becomes a, 0, b, then gains one 0 below; with the terminator counted in the size, 5
    // characters or 10 bytes are stored.
    for (auto& c : data) {
      if (c == L'\n') c = L'\0';
    }
    data.push_back(L'\0');  // the list's end, after the last string's own terminator
  }
  // The size is in bytes and includes the terminator that c_str() guarantees.
  ASSERT_EQ(::RegSetValueExW(key.get(), widen(name).c_str(), 0, kind,
                             reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

void delete_raw_tree(bool machine, std::string_view path) {
  const LSTATUS rc =
      ::RegDeleteTreeW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, widen(path).c_str());
  ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
}

}  // namespace vorna::wintest
