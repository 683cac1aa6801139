#include "setup/windows_forms.h"

#include <initializer_list>
#include <limits>

#include "base/text.h"

namespace vorna::setup::windows {

// Joins "C:\L", "Programs" and "VORNA" to C:\L\Programs\VORNA. A part that already ends in a slash
// of either kind gets no second separator.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (out.empty() && part.empty()) continue;  // an unset variable: the path stays relative
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += part;
  }
  return out;
}

Locations locations(const std::optional<std::string>& local_app_data,
                    const std::optional<std::string>& app_data) {
  Locations where;
  where.install_folder = join({local_app_data.value_or(""), "Programs", "VORNA"});
  where.installed_exe = join({where.install_folder, "VORNA.exe"});
  where.start_menu_shortcut =
      join({app_data.value_or(""), "Microsoft\\Windows\\Start Menu\\Programs", "VORNA.lnk"});
  return where;
}

std::string desktop_shortcut(std::string_view desktop_folder) {
  return join({desktop_folder, "VORNA.lnk"});
}

// Makes a single-quoted PowerShell string, in which nothing is expanded and only the quote needs
// care: it's becomes 'it''s'. PowerShell also takes the curly single quotes as quotes, so these
// are doubled in the same way.
std::string ps_literal(std::string_view text) {
  // Broken bytes are replaced first, so the scan below meets whole UTF-8 sequences only.
  const std::string valid = text::replace_invalid_utf8(text);
  std::string out = "'";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < valid.size() &&
        static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
        static_cast<unsigned char>(valid[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(valid[i + 2]) <= 0x9B) {
      out.append(valid, i, 3);
      out.append(valid, i, 3);
      // Together with the loop's own step this passes all three bytes of the quote.
      i += 2;
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

PowerShellCall powershell(std::string script) {
  return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", std::move(script)}};
}

std::string desktop_folder_script() { return "[Environment]::GetFolderPath('Desktop')"; }

namespace {

// One shortcut as a run of statements ending in a semicolon. Each run assigns $s anew, so several
// can follow one another on a single line. The ",0" picks the first icon in the program file.
std::string shortcut_statement(std::string_view shortcut, const Locations& where) {
  return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + ps_literal(shortcut) +
         "); $s.TargetPath = " + ps_literal(where.installed_exe) +
         "; $s.WorkingDirectory = " + ps_literal(where.install_folder) +
         "; $s.IconLocation = " + ps_literal(where.installed_exe + ",0") +
         "; $s.Description = 'VORNA'; $s.Save();";
}

RegistryValue sz(std::string_view key, std::string_view name, std::string text) {
  return {std::string(key), std::string(name), RegistryValue::Type::Sz, std::move(text), 0};
}

RegistryValue dword(std::string_view key, std::string_view name, std::uint32_t value) {
  return {std::string(key), std::string(name), RegistryValue::Type::Dword, "", value};
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string shortcuts_script(const Locations& where,
                             const std::optional<std::string>& desktop_folder) {
  std::string script = shortcut_statement(where.start_menu_shortcut, where);
  if (desktop_folder && !desktop_folder->empty())
    script += " " + shortcut_statement(desktop_shortcut(*desktop_folder), where);
  return script;
}

// PowerShell's -eq ignores case, as Windows paths do. Processes whose path cannot be read do not
// match and are left alone.
std::string stop_script(std::string_view installed_exe) {
  return "Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq " +
         ps_literal(installed_exe) + " } | Stop-Process -Force";
}

std::string uninstall_command(std::string_view exe) { return quoted(exe) + " --uninstall"; }

// Rounds down to whole KiB: 1,048,576 bytes give 1024, and 1023 bytes give 0. From 4 TiB on the
// count no longer fits 32 bits, and 0 is answered instead of a wrapped number.
std::uint32_t estimated_size_kib(std::optional<std::uint64_t> bytes) {
  if (!bytes) return 0;
  const std::uint64_t kib = *bytes / 1024;
  return kib > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(kib);
}

std::string autostart_command(std::string_view exe) { return quoted(exe) + " --autostart"; }

RegistryValue autostart_registry(std::string_view exe) {
  return sz(kRunKey, kRunValue, autostart_command(exe));
}

std::vector<RegistryValue> scheme_registry(std::string_view exe, std::string_view app_identifier) {
  const std::string scheme(kSchemeKey);
  return {
      sz(scheme, "", "URL:" + std::string(app_identifier) + " protocol"),
      sz(scheme, "URL Protocol", ""),
      sz(scheme + "\\DefaultIcon", "", quoted(exe) + ",0"),
      sz(scheme + "\\shell\\open\\command", "", quoted(exe) + " \"%1\""),
  };
}

std::vector<RegistryValue> install_registry(const Locations& where, const Identity& identity,
                                            std::optional<std::uint64_t> exe_bytes) {
  const std::string exe = where.installed_exe;
  const std::string_view record = kUninstallKey;
  std::vector<RegistryValue> values = scheme_registry(exe, identity.app_identifier);
  const std::vector<RegistryValue> uninstall = {
      sz(record, "DisplayName", "VORNA"),
      sz(record, "DisplayIcon", quoted(exe)),
      sz(record, "DisplayVersion", identity.version),
      sz(record, "Publisher", identity.publisher),
      sz(record, "InstallLocation", quoted(where.install_folder)),
      sz(record, "UninstallString", uninstall_command(exe)),
      sz(record, "URLInfoAbout", identity.site_url),
      dword(record, "NoModify", 1),
      dword(record, "NoRepair", 1),
      dword(record, "EstimatedSize", estimated_size_kib(exe_bytes)),
  };
  values.insert(values.end(), uninstall.begin(), uninstall.end());
  return values;
}

}  // namespace vorna::setup::windows
