// What the Windows tests share: a temporary folder of their own, the helper program beside the
// tests, and raw registry writes for the places the product only reads (HKEY_LOCAL_MACHINE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::wintest {

// A new empty folder under the system's temporary folder, removed with everything in it when the
// owner goes.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }
  // `path()` + "\" + `name`.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// The helper program (win_helper.exe beside this test program).
std::string helper_exe();

// Creates the parent folders of `path` and writes `bytes` to it, replacing what was there.
void write_file(const std::string& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Copies a file (replacing the target).
void copy_file(const std::string& from, const std::string& to);

// Writes a REG_SZ / REG_EXPAND_SZ / REG_MULTI_SZ ('\n' separates the strings) value under
// HKEY_LOCAL_MACHINE (machine = true) or HKEY_CURRENT_USER, creating the key.
enum class RawType { Sz, ExpandSz, MultiSz };
void set_raw_value(bool machine, std::string_view path, std::string_view name, RawType type,
                   std::string_view text);
// Deletes a key with everything under it; a missing key is fine.
void delete_raw_tree(bool machine, std::string_view path);

// Waits up to `limit_ms` for `check` to hold, looking every 20 ms; answers its last result.
template <class F>
bool eventually(F check, int limit_ms = 10000);

}  // namespace vorna::wintest

#include <chrono>
#include <thread>

template <class F>
bool vorna::wintest::eventually(F check, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return check();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
