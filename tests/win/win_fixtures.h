// What the Windows tests share: a temporary folder of their own, the helper program beside the
// tests, and raw registry writes for the places the product only reads (HKEY_LOCAL_MACHINE).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/support.h"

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

// The file `name` in the folder of this test program.
std::string beside_this_program(std::string_view name);
// The helper program (win_helper.exe beside this test program).
std::string helper_exe();

// Creates the parent folders of `path` and writes `bytes` to it, replacing what was there.
void write_file(const std::string& path, std::string_view bytes);
// The whole file; empty when it cannot be read. `path` is UTF-8.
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
inline bool eventually(const std::function<bool()>& check, int limit_ms = 10000) {
  return support::eventually(check, std::chrono::milliseconds(limit_ms),
                             std::chrono::milliseconds(20));
}

}  // namespace vorna::wintest
