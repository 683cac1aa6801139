/*
 * Carries out on Windows what the forms describe. Running copies are ended through the shared
 * stop_running_copies flow, supplied here with a sharing-violation test and TerminateProcess.
 * Registry values are written one by one as given. PowerShell answers with text alone, so its
 * callers judge success by that text or by the file the script should leave; make_shortcut_files
 * reaches the same shortcuts without it.
 */
#include "setup/windows/windows_setup.h"

#include <thread>

#include "base/text.h"
#include "setup/running.h"
#include "system/windows/win.h"

namespace vorna::setup {

namespace win = system::windows;

bool executable_in_use(const std::string& exe) { return win::sharing_violation(exe); }

// The match is by path text, so `exe` must be spelled as the system reports it: a full path with a
// drive letter, not a relative or shortened one.
std::vector<int> processes_running(const std::string& exe) {
  std::vector<int> out;
  const std::wstring want = win::widen(exe);
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // Without this, a setup running from the installed file would be listed and then terminated by
    // its own hand.
    if (entry.th32ProcessID == self) continue;
    win::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;  // gone, or not ours to look at
    // The buffer covers the longest path Windows allows. `len` carries the capacity in and the
    // length without terminator out, so it is set anew for each process and used as the length in
    // the comparison.
    wchar_t path[32768];
    DWORD len = static_cast<DWORD>(std::size(path));
    if (!::QueryFullProcessImageNameW(process.get(), 0, path, &len)) continue;
    // Paths on Windows compare ignoring case.
    if (::CompareStringOrdinal(path, static_cast<int>(len), want.data(),
                               static_cast<int>(want.size()), TRUE) == CSTR_EQUAL)
      out.push_back(static_cast<int>(entry.th32ProcessID));
  }
  return out;
}

Status stop_running_copies(const std::string& exe) {
  return stop_running_copies(StopSteps{
      [&] { return executable_in_use(exe); },
      [&] {
        // A process that ended since the listing, or that may not be terminated, gives no handle
        // and is passed over; the checks that follow decide whether the file came free.
        for (int id : processes_running(exe)) {
          win::UniqueHandle process(
              ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
          if (process) ::TerminateProcess(process.get(), 1);
        }
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  });
}

}  // namespace vorna::setup

namespace vorna::setup::windows {

Status write_registry(system::windows::WindowsRegistry& registry,
                      const std::vector<RegistryValue>& values) {
  for (const auto& value : values) {
    const Status written = value.type == RegistryValue::Type::Dword
                               ? registry.set_dword(value.key, value.name, value.dword)
                               : registry.set_string(value.key, value.name, value.text);
    if (!written) return fail("registry: " + written.error());
  }
  return ok();
}

void remove_registry(system::windows::WindowsRegistry& registry) {
  (void)registry.delete_tree(kUninstallKey);
  (void)registry.delete_tree(kSchemeKey);
}

std::string run_powershell(system::System& system, std::string script) {
  const auto call = powershell(std::move(script));
  return std::string(text::trim_space(system.run_hidden(call.program, call.args)));
}

std::optional<std::string> desktop_folder(system::System& system) {
  // No output is the one sign of failure available here, so it becomes nullopt instead of an empty
  // path.
  std::string folder = run_powershell(system, desktop_folder_script());
  if (folder.empty()) return std::nullopt;
  return folder;
}

Status make_shortcuts(system::System& system, const Locations& where,
                      const std::optional<std::string>& desktop) {
  (void)run_powershell(system, shortcuts_script(where, desktop));
  if (!system.is_file(where.start_menu_shortcut)) return fail("could not create the shortcuts");
  return ok();
}

Status make_shortcut_files(const Locations& where, const std::optional<std::string>& desktop) {
  std::vector<std::string> files{where.start_menu_shortcut};
  if (desktop) files.push_back(desktop_shortcut(*desktop));
  for (const auto& file : files) {
    // The program's path is given twice: as the shortcut's target and as the source of its icon.
    const Status made = win::write_shortcut(
        {file, where.installed_exe, where.install_folder, where.installed_exe, "VORNA"});
    if (!made) return fail("could not create the shortcuts (" + made.error() + ")");
  }
  return ok();
}

}  // namespace vorna::setup::windows
