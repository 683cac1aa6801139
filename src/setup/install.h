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
// $XDG_CONFIG_HOME, else ~/.config; the temporary folder $TMPDIR, else /tmp.
struct Places {
  std::string install_folder;  // <local>/Programs/VORNA
  std::string installed_exe;   // <install folder>/vorna
  std::string record;          // <install folder>/uninstall.json: what the desktop lists
  std::string menu_entry;      // <local>/applications/<app id>.desktop
  std::optional<std::string> desktop_entry;  // <Desktop>/<app id>.desktop; none without one
  std::string url_handler_entry;  // <local>/applications/<app id>-url-handler.desktop (the app's)
  std::string work_folder;        // <temp>/VORNA Setup
  std::string relocated_uninstaller;      // <work folder>/vorna
  std::string moved_away_exe;             // <work folder>/vorna.old
  std::vector<std::string> data_folders;  // <roaming>/<app id>, <local>/<app id>, <cache>/<app id>
};
Places places();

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
// 1. stop running copies of the installed executable (kStillOpenText);
// 2. the install folder, and in it made-folders.json: the folders below the home folder that
//    install and the app write into and that are not there yet, added to what an earlier install
//    recorded ("could not create <folder>: <system error text>");
// 3. `running_exe` copied in beside the old one and renamed over it, so a copy cut short never
//    leaves a broken program, and what a copy cut short in a process that has ended left there
//    removed ("could not copy the app: <system error text>"; a running copy that holds the file:
//    kStillOpenText);
// 4. the app's icon in the user's icon theme (when `icon_png` is not empty), the menu entry, and
//    the Desktop entry when there is a Desktop folder ("could not create the shortcuts");
// 5. the link scheme's default in mimeapps.list and the uninstall record ("registry: <system
//    error text>").
Status install(const std::string& running_exe, std::string_view icon_png = {});

// Starts the installed executable with "--after-setup", detached, in the install folder. Error: "could not start VORNA:
// <system error text>".
Status launch_after_setup(system::System& system);

// What an uninstall start does before the setup window opens.
enum class UninstallStart {
  Relocated,  // a copy in the work folder carries on with "--uninstall": this process ends (0)
  Continue,   // this process shows the setup window itself
};
// The installed executable cannot remove its own folder while it runs from there: it copies
// itself into the work folder and starts the copy there. When that fails, it moves itself out
// of the install folder (to the moved-away name) and goes on. Any other copy goes on at once.
UninstallStart relocate_uninstaller(system::System& system, const std::string& running_exe);

// Uninstall, in order: stop running copies (kStillOpenText, nothing removed); the uninstall
// record, the scheme's default and handler entries, the menu and Desktop entries, the app's icons,
// with what writing them left (failures ignored); the install folder with everything in it
// ("could not remove <folder>: <system error text>", also when it cannot be told whether it is
// there; the later steps do not run); the app's data folders and cache (failures ignored); then
// the folders install recorded as made, those that are empty. A folder that was there before
// stays, even empty; a link stays a link.
Status uninstall();

}  // namespace vorna::setup
