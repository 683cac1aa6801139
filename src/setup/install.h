// Installing and uninstalling for this user on this machine, with no administrator rights: the
// executable copied into a fixed folder, a menu entry and a Desktop entry, the link scheme's
// handler, an uninstall record; and the way back. Failures are the texts the setup page shows.
//
// Threads: the setup process's command thread; install and uninstall block for up to 8 s while a
// running copy ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "system/system.h"

namespace vorna::setup {

// Where everything goes, read from the environment at each call: the local app data is
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; the roaming one $APPDATA, else
// $XDG_CONFIG_HOME, else ~/.config.
struct Places {
  std::string install_folder;  // <local>/Programs/VORNA
  std::string installed_exe;   // <install folder>/vorna
  std::string record;          // <install folder>/uninstall.json: what the desktop lists
  std::string menu_entry;      // <local>/applications/<app id>.desktop
  std::optional<std::string> desktop_entry;  // <Desktop>/<app id>.desktop; none without one
  std::string url_handler_entry;  // <local>/applications/<app id>-url-handler.desktop (the app's)
  // Where setup works (the setup window's web data, the relocated uninstaller), first choice
  // first: <$XDG_RUNTIME_DIR>/VORNA Setup (when set to an absolute path), <cache home>/VORNA
  // Setup, <local>/VORNA Setup. Each is this user's alone, never a shared temporary folder, and
  // none is inside a folder uninstall removes.
  std::vector<std::string> work_folders;
  std::vector<std::string> data_folders;  // <roaming>/<app id>, <local>/<app id>, <cache>/<app id>
};
Places places();

// The name that opens this process's own program file, whatever name (if any) now reaches it:
// what the setup program copies when it installs or relocates itself.
inline constexpr const char* kOwnProgram = "/proc/self/exe";
// The relocated uninstaller's and the moved-away executable's names in a work folder.
inline constexpr const char* kRelocatedName = "vorna";
inline constexpr const char* kMovedAwayName = "vorna.old";

// The first of the work folders this user may use, made when missing (fs::private_folder: 0700,
// refused when a link, another user's or open to others). Error: "no private folder for VORNA
// Setup: " and each folder's refusal, joined by "; ".
Result<std::string> work_folder();

// Every work folder that is this user's own (a link or another user's folder is left alone),
// with everything in it, then the folders above them up to the home that are left empty. The
// setup program calls it when it ends, so nothing of it stays behind.
void remove_work_folders();

// The Desktop folder named by XDG_DESKTOP_DIR in <config home>/user-dirs.dirs ("$HOME/..." or an
// absolute path), when that folder exists and is not the home folder itself (which means "no
// Desktop"). None otherwise.
std::optional<std::string> desktop_folder();

// The menu entry (also the Desktop entry): the program with "%u" for links, the scheme's MIME
// type, and an "Uninstall VORNA" action running it with "--uninstall". Errors: desktop_exec's.
Result<std::string> menu_entry_text(const std::string& installed_exe, const std::string& app_id);

// The uninstall record: the values an installed-programs list shows (name, version, publisher,
// folder, the uninstall command, the maker's site, the size in KiB), as JSON.
std::string record_text(const Places& where, std::optional<std::uint64_t> exe_bytes);

// Install, in order; the first failing step ends it with its text and nothing is rolled back:
// 1. stop running copies of the installed executable (kStillOpenText); this process does not
//    count, so the installed copy can install itself again;
// 2. the install folder, and in it made-folders.json: the folders below the home folder that
//    install and the app write into and that are not there yet, added to what an earlier install
//    recorded ("could not create <folder>: <system error text>"; a record that is not a list of
//    texts: "could not create <folder>: <record>: <why>", the record left as it was);
// 3. the file `source` opens (the setup program passes kOwnProgram: the very file it runs from,
//    even after its name was replaced) copied in beside the old one and renamed over it, so a copy
//    cut short never leaves a broken program and a running one keeps its file, and what a copy
//    cut short in a process that has ended left there removed ("could not copy the app: <system
//    error text>"; a running copy that holds the file: kStillOpenText);
// 4. the app's icon in the user's icon theme (when `icon_png` is not empty), the menu entry, and
//    the Desktop entry when there is a Desktop folder ("could not create the shortcuts");
// 5. the link scheme's default in mimeapps.list and the uninstall record ("registry: <system
//    error text>").
Status install(const std::string& source, std::string_view icon_png = {});

// Starts the installed executable with "--after-setup", detached, in the install folder. Error:
// "could not start VORNA: <system error text>".
Status launch_after_setup(system::System& system);

// What an uninstall start does before the setup window opens.
enum class UninstallStart {
  Relocated,  // a copy in the work folder carries on with "--uninstall": this process ends (0)
  Continue,   // this process shows the setup window itself
};
// The installed executable cannot remove its own folder while it runs from there. When
// `running_exe` is the installed copy, the file `source` opens (kOwnProgram) is copied into the
// first work folder that is private and can run programs, and the copy is started with
// "--uninstall" through the descriptor it was written by: what starts is the file copied,
// whatever a name in the folder now reaches. A folder mounted noexec, not writable, or refused
// by fs::private_folder is passed over for the next. When no folder can run the copy, the
// installed executable moves into the first work folder it can be renamed into (kMovedAwayName)
// and this process goes on. Any other copy goes on at once.
// Error, when neither worked (the setup window answers it to the uninstall, and nothing is
// removed): kCannotRelocateText followed by why each folder cannot run the copy (the refusal of
// fs::private_folder, "<folder>: mounted noexec", or "<folder>: <system error text>" of the copy
// or the start), joined by "; ".
Result<UninstallStart> relocate_uninstaller(system::System& system, const std::string& running_exe,
                                            const std::string& source = kOwnProgram);
inline constexpr std::string_view kCannotRelocateText =
    "VORNA cannot remove its own folder while it runs from there, and no folder of yours can run "
    "the uninstaller: ";

// Uninstall, in order: stop running copies (kStillOpenText, nothing removed); the uninstall
// record, the scheme's default and handler entries, the menu and Desktop entries, the app's icons,
// with what writing them left (failures ignored); the install folder with everything in it
// ("could not remove <folder>: <system error text>", also when it cannot be told whether it is
// there; the later steps do not run); the app's data folders and cache (failures ignored); then
// the folders install recorded as made, those that are empty (none when that record is damaged:
// they stay). A folder that was there before stays, even empty; a link stays a link.
Status uninstall();

}  // namespace vorna::setup
