// The registry through the Win32 API.
#include <algorithm>
#include <cstring>

#include "system/windows/win.h"
#include "system/windows/windows_system.h"

namespace vorna::system::windows {
namespace {

// Reads registry keys and values from either root, and writes or deletes them under the current
// user only. Reads go through open_key and answer nullopt for a missing key and a refused one
// alike; value fetches and decodes the data, and string_value narrows that to text. Both setters
// share set_raw, and writes report failures as system error text. Key handles live no longer than
// one call.
HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// The 64-bit view always: "WOW6432Node" paths name the 32-bit one explicitly.
UniqueKey open_key(RegistryRoot root, std::string_view path, REGSAM access) {
  UniqueKey key;
  // The error code is dropped here: callers only test the handle, so they rely on it being empty
  // after a failure.
  if (::RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, access | KEY_WOW64_64KEY,
                      key.put()) != ERROR_SUCCESS)
    key.reset();
  return key;
}

// The string of REG_SZ-style data: up to the first NUL (or the end when it has none).
std::wstring string_of(const std::vector<BYTE>& data) {
  const auto* p = reinterpret_cast<const wchar_t*>(data.data());
  std::wstring_view all(p, data.size() / sizeof(wchar_t));
  return std::wstring(all.substr(0, all.find(L'\0')));
}

std::string expand(const std::wstring& text) {
  // This call only measures, in characters with the terminator: if %X% stands for `abc`, `%X%\d`
  // needs 6.
  const DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (n == 0) return narrow(text);
  std::wstring out(n, L'\0');
  const DWORD got = ::ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
  // The environment can change between the two calls; a result that no longer fits falls back to
  // the unexpanded text. Ruling out 0 keeps got - 1 from wrapping.
  if (got == 0 || got > n) return narrow(text);
  out.resize(got - 1);  // without the terminator
  return narrow(out);
}

}  // namespace

// Counts the index up until the system reports no more items. Another error discards the names
// gathered so far, so a partial list is never answered as complete.
std::optional<std::vector<std::string>> WindowsRegistry::subkeys(RegistryRoot root,
                                                                 std::string_view path) {
  UniqueKey key = open_key(root, path, KEY_READ);
  if (!key) return std::nullopt;
  std::vector<std::string> names;
  wchar_t name[256];  // the longest key name is 255 characters
  for (DWORD i = 0;; ++i) {
    // Goes in as the buffer size with the terminator and comes out as the name's length without
    // it, so it must be set anew for each call.
    DWORD len = static_cast<DWORD>(std::size(name));
    const LSTATUS rc =
        ::RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    names.push_back(narrow(std::wstring_view(name, len)));
  }
  return names;
}

std::optional<std::vector<std::string>> WindowsRegistry::value_names(RegistryRoot root,
                                                                     std::string_view path) {
  UniqueKey key = open_key(root, path, KEY_READ);
  if (!key) return std::nullopt;
  std::vector<std::string> names;
  std::wstring name(16384, L'\0');  // the longest value name is 16383 characters
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    const LSTATUS rc =
        ::RegEnumValueW(key.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    names.push_back(narrow(std::wstring_view(name.data(), len)));
  }
  return names;
}

std::optional<RegistryData> WindowsRegistry::value(RegistryRoot root, std::string_view path,
                                                   std::string_view name) {
  // Asks for less than KEY_READ, so a key that grants querying but not enumeration can still be
  // read.
  UniqueKey key = open_key(root, path, KEY_QUERY_VALUE);
  if (!key) return std::nullopt;
  const std::wstring wname = widen(name);
  std::vector<BYTE> data;
  DWORD type = 0;
  // The value may grow between the size query and the read: ask again then.
  for (;;) {
    DWORD size = 0;
    if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    data.assign(size + sizeof(wchar_t), 0);  // room for a terminator the data may lack
    size = static_cast<DWORD>(data.size());
    // The type is fetched again along with the data, so the switch below decodes the bytes by the
    // type they were read with.
    const LSTATUS rc =
        ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    break;
  }
  RegistryData out;
  switch (type) {
    case REG_SZ:
      out.type = RegistryData::Type::Sz;
      out.text = narrow(string_of(data));
      break;
    case REG_EXPAND_SZ:
      out.type = RegistryData::Type::ExpandSz;
      out.text = expand(string_of(data));
      break;
    case REG_MULTI_SZ: {
      out.type = RegistryData::Type::MultiSz;
      const auto* p = reinterpret_cast<const wchar_t*>(data.data());
      std::wstring_view rest(p, data.size() / sizeof(wchar_t));
      // Strings end with a NUL each; an empty string (or the end) ends the list.
      while (!rest.empty() && rest.front() != L'\0') {
        // The clamp turns npos into the remaining length, so an unterminated last string is still
        // taken. For `a` NUL `bc` NUL NUL, end is 1 and two characters go, then end is 2 and three
        // go; the NUL left over stops the loop.
        const std::size_t end = std::min(rest.find(L'\0'), rest.size());
        out.strings.push_back(narrow(rest.substr(0, end)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      break;
    }
    case REG_DWORD:
      out.type = RegistryData::Type::Dword;
      // Data shorter than four bytes leaves dword at its initial value, while the type still says
      // Dword.
      if (data.size() >= sizeof(DWORD)) std::memcpy(&out.dword, data.data(), sizeof(DWORD));
      break;
    default:
      out.type = RegistryData::Type::Other;
  }
  return out;
}

std::optional<std::string> WindowsRegistry::string_value(RegistryRoot root, std::string_view path,
                                                         std::string_view name) {
  auto data = value(root, path, name);
  if (!data) return std::nullopt;
  // Nothing is converted: a number or a string list counts as no string.
  if (data->type != RegistryData::Type::Sz && data->type != RegistryData::Type::ExpandSz)
    return std::nullopt;
  return std::move(data->text);
}

namespace {

// Opens the key, or creates it with its missing parents. These registry functions return their
// error code directly, so the message is built from rc and not from GetLastError.
Status set_raw(std::string_view path, std::string_view name, DWORD type, const void* data,
               DWORD size) {
  UniqueKey key;
  LSTATUS rc =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(win_error_text(static_cast<DWORD>(rc)));
  rc = ::RegSetValueExW(key.get(), widen(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                        size);
  if (rc != ERROR_SUCCESS) return fail(win_error_text(static_cast<DWORD>(rc)));
  return ok();
}

}  // namespace

Status WindowsRegistry::set_string(std::string_view path, std::string_view name,
                                   std::string_view text) {
  const std::wstring w = widen(text);
  // The size is in bytes and counts the terminator: `ab` is 2 + 1 characters, so 6 bytes.
  return set_raw(path, name, REG_SZ, w.c_str(),
                 static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

Status WindowsRegistry::set_dword(std::string_view path, std::string_view name,
                                  std::uint32_t value) {
  const DWORD v = value;
  return set_raw(path, name, REG_DWORD, &v, sizeof v);
}

// Removes the key with everything below it; one that is already gone counts as success, so the
// call can be repeated.
Status WindowsRegistry::delete_tree(std::string_view path) {
  const LSTATUS rc = ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(path).c_str());
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return ok();
  return fail(win_error_text(static_cast<DWORD>(rc)));
}

Status WindowsRegistry::delete_value(std::string_view path, std::string_view name) {
  const LSTATUS rc =
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(path).c_str(), widen(name).c_str());
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return ok();
  return fail(win_error_text(static_cast<DWORD>(rc)));
}

}  // namespace vorna::system::windows
