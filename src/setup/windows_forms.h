// What installing on Windows writes and runs, as text: the locations, the registry entries of the
// scheme and the uninstall record (in the order they are written), and the PowerShell scripts
// that make the shortcuts, find the Desktop folder and stop running copies. Pure functions: the
// Windows system layer carries them out; the tests read them as text.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::setup::windows {

// Process-creation flags the setup passes with its starts.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;   // PowerShell, without a console
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;  // the app after setup, uninstaller

// Windows paths: the parts joined by one backslash (none added after a part that ends in one or in
// a slash); leading empty parts (an unset variable) are skipped, so the path stays relative
// ("Programs\VORNA").
std::string join(std::initializer_list<std::string_view> parts);

// The locations, from the values of LOCALAPPDATA and APPDATA (nullopt: not set).
struct Locations {
  std::string install_folder;       // %LOCALAPPDATA%\Programs\VORNA
  std::string installed_exe;        // ...\VORNA.exe
  std::string start_menu_shortcut;  // %APPDATA%\Microsoft\Windows\Start Menu\Programs\VORNA.lnk
};
Locations locations(const std::optional<std::string>& local_app_data,
                    const std::optional<std::string>& app_data);
// The Desktop shortcut in a Desktop folder: "<desktop>\VORNA.lnk".
std::string desktop_shortcut(std::string_view desktop_folder);

// A text as a PowerShell single-quoted literal: invalid UTF-8 replaced, then every quote character
// PowerShell reads as a single quote (' and the typographic U+2018, U+2019, U+201A, U+201B)
// doubled, between single quotes. Doubling only the ASCII quote would let a folder named with a
// typographic quote end the literal and run what follows.
std::string ps_literal(std::string_view text);

// The PowerShell runner's command line: "powershell" with "-NoProfile", "-NonInteractive",
// "-Command" and the script, started with kCreateNoWindow.
struct PowerShellCall {
  std::string program;
  std::vector<std::string> args;
};
PowerShellCall powershell(std::string script);

// "[Environment]::GetFolderPath('Desktop')"; its output, read as UTF-8 and trimmed, is the
// Desktop folder (empty: none).
std::string desktop_folder_script();
// One statement per shortcut, joined by one blank: the Start Menu shortcut, then the Desktop one
// when there is a Desktop folder. Each:
// "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('<lnk>'); $s.TargetPath = '<exe>';
//  $s.WorkingDirectory = '<folder>'; $s.IconLocation = '<exe>,0'; $s.Description = 'VORNA';
//  $s.Save();"
std::string shortcuts_script(const Locations& where,
                             const std::optional<std::string>& desktop_folder);
// "Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq '<exe>' } |
//  Stop-Process -Force"
std::string stop_script(std::string_view installed_exe);

// A value the install writes under HKEY_CURRENT_USER.
struct RegistryValue {
  enum class Type { Sz, Dword };
  std::string key;
  std::string name;  // empty: the key's default value
  Type type = Type::Sz;
  std::string text;         // Sz
  std::uint32_t dword = 0;  // Dword
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The key the uninstall record lives under, and the scheme's key (both deleted by uninstall).
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VORNA";
inline constexpr std::string_view kSchemeKey = "Software\\Classes\\vorna";

// The URL scheme the scheme's key registers (its last part).
inline constexpr std::string_view kScheme = "vorna";
// The per-user list of programs Windows starts at login, the name of our value in it, and the
// list where the system's startup manager keeps the values the user switched off there.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "VORNA";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The uninstall command an installed-programs list runs: the executable between double quotes,
// then " --uninstall".
std::string uninstall_command(std::string_view exe);

// The installed executable's size in KiB, the remainder dropped; 0 when unknown or too large to
// count in 32 bits.
std::uint32_t estimated_size_kib(std::optional<std::uint64_t> bytes);

// The command the login starts: the executable between double quotes, then " --autostart".
std::string autostart_command(std::string_view exe);
// The launch-at-login value: kRunValue under kRunKey, autostart_command(exe).
RegistryValue autostart_registry(std::string_view exe);

// The scheme's key as the install writes it and the app registers it at every start, in order:
// its two values ("URL:<id> protocol", an empty "URL Protocol"), its icon ("<exe>",0) and its open
// command ("<exe>" "%1").
std::vector<RegistryValue> scheme_registry(std::string_view exe, std::string_view app_identifier);

// What is written, in order: the scheme key's two values, its icon, its open command, then the
// uninstall record's ten values (DisplayName, DisplayIcon, DisplayVersion, Publisher,
// InstallLocation, UninstallString, URLInfoAbout, NoModify, NoRepair, EstimatedSize).
struct Identity {
  std::string app_identifier;  // in the scheme's name: "URL:<id> protocol"
  std::string version;
  std::string publisher;
  std::string site_url;  // https
};
std::vector<RegistryValue> install_registry(const Locations& where, const Identity& identity,
                                            std::optional<std::uint64_t> exe_bytes);

}  // namespace vorna::setup::windows
