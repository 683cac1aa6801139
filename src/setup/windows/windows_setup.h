// Carrying out the Windows forms of the setup on this machine: the registry entries, the
// shortcuts (through the PowerShell runner, or the shell's link object where PowerShell is
// missing) and the Desktop folder. What install writes is windows_forms.h's; this only writes it.
//
// Threads: any; each call blocks its caller until the system answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "setup/windows_forms.h"
#include "system/system.h"
#include "system/windows/windows_system.h"

namespace vorna::setup::windows {

// Writes the values under HKEY_CURRENT_USER in their order; the first failure ends it with
// "registry: <system error text>" (the values before it stay).
Status write_registry(system::windows::WindowsRegistry& registry,
                      const std::vector<RegistryValue>& values);

// What uninstall removes of the registry: the uninstall record's key and the scheme's key, each
// with everything under it. Failures are ignored.
void remove_registry(system::windows::WindowsRegistry& registry);

// Runs a PowerShell script the way setup does (powershell -NoProfile -NonInteractive -Command,
// without a window) and answers its output, trimmed.
std::string run_powershell(system::System& system, std::string script);

// The Desktop folder as PowerShell names it; nullopt when it answers none (also when PowerShell
// is missing or silent).
std::optional<std::string> desktop_folder(system::System& system);

// The shortcuts of desktop_folder's script, through the PowerShell runner. PowerShell reports
// nothing back: the Start Menu shortcut missing afterwards is "could not create the shortcuts".
Status make_shortcuts(system::System& system, const Locations& where,
                      const std::optional<std::string>& desktop);

// The same shortcuts (target, working folder, icon, description) through IShellLinkW. Errors:
// "could not create the shortcuts (<the failing call's text>)".
Status make_shortcut_files(const Locations& where, const std::optional<std::string>& desktop);

}  // namespace vorna::setup::windows
