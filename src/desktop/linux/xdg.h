// The per-user desktop integration of this platform: the launch-at-login entry and the URL-scheme
// handler, both as XDG desktop entries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/second_start.h"  // pick_links

namespace vorna::desktop {

// $XDG_CONFIG_HOME (else ~/.config) and $XDG_DATA_HOME (else ~/.local/share).
std::string xdg_config_home();
std::string xdg_data_home();

// The value of a desktop entry's Exec key that runs `argv` (argv[0] the program), then
// `field_code` (such as "%u") unquoted when it is not empty. Quoted as desktop launchers read
// Exec lines: an argument holding a blank, a tab or one of " ' \ > < ~ | & ; $ * ? # (
// ) or ` is put in double quotes with ", `, $ and \ escaped by a backslash; an empty one is ""; a %
// is written %%; then the whole is escaped as a string value (desktop_string).
// A program whose path holds a % is started through the shell, as
// `/bin/sh -c 'exec "$0" "$@"' <program> <arguments>`: GLib refuses an entry whose first Exec word
// is no program it finds, and it looks for that word before it turns %% back into %.
// Errors: "a desktop entry needs the program's path" (argv empty or argv[0] empty); "a desktop
// entry cannot start a program whose path holds a line break or another control character" (any
// character below 0x20 but the tab, or 0x7f, in argv[0]; the same for a later argument reads
// "... whose arguments hold ..."); "a desktop entry cannot start a program whose path is not
// UTF-8 text" (likewise for arguments).
Result<std::string> desktop_exec(const std::vector<std::string>& argv,
                                 std::string_view field_code = {});

// `value` as a desktop entry's string value holds it: every backslash doubled, a blank at the
// start written \s. (Line breaks and other control characters have no place in our values:
// desktop_exec refuses them.)
std::string desktop_string(std::string_view value);

// The line "Path=<folder>\n" that makes a desktop entry start `program` in its own folder; empty
// when `program` is not an absolute path.
std::string desktop_path_line(const std::string& program);

// The size (width) of the app's icon as a PNG states it. Error: "the app's icon is not a PNG
// image" (no PNG signature and header, or a width or height of 0 or over 1024 pixels).
Result<int> icon_size(std::string_view png);

// The app's icon in the user's icon theme, which desktop entries name by the app id:
// <data home>/icons/hicolor/<w>x<w>/apps/<app id>.png with the size the PNG itself states
// (icon_size). Written (atomically) only when the file there holds other bytes. Errors:
// icon_size's, and those of writing the file.
Status install_icon(const std::string& app_id, std::string_view png);
// Where install_icon puts an icon `size` pixels wide and high.
std::string icon_path(const std::string& app_id, int size);

// ~/.config/autostart/<app id>.desktop starting `program --autostart`. enable() writes the whole
// entry (atomically; a second enable writes the same bytes); disable() removes it, and is no error
// when it is not there. enable() answers the errors of desktop_exec and of writing the file.
//
// With `icon_png` the entry names the app's icon (Icon=<app id>) and enable() installs it first
// (install_icon), failing with its errors.
class XdgAutostart final : public AutostartRegistrar {
 public:
  XdgAutostart(std::string app_id, std::string program, std::string name,
               std::string icon_png = {});
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  std::string entry_path() const;

 private:
  std::string app_id_, program_, name_, icon_png_;
};

// The scheme's handler entry in <data home>/applications/<app id>-url-handler.desktop (running
// `program %u` in the program's folder) and its default in <config home>/mimeapps.list. The links
// of this start (`own_args`) and of a second start are chosen by pick_links.
//
// register_schemes() changes only the one key x-scheme-handler/<scheme> of the group
// [Default Applications] in mimeapps.list (see set_mime_default); every other byte stays. A
// mimeapps.list that is a symbolic link stays one: its final target is replaced (atomically, in
// the target's folder). A missing file counts as empty; any other failure to read it (no
// permission, a folder in its place) answers "the file associations in <path> cannot be read:
// <system error text>" and changes nothing. The errors of desktop_exec come before anything is
// written. It runs on the caller's thread and does not use the App. With `icon_png` the entry
// names the app's icon and register_schemes() installs it first, as XdgAutostart does.
class XdgDeepLinks final : public DeepLinkRegistrar {
 public:
  XdgDeepLinks(App& app, std::string scheme, std::string app_id, std::string program,
               std::vector<std::string> own_args, std::string icon_png = {});
  Status register_schemes() override;
  Result<std::vector<std::string>> current_links() override;
  void handle_second_start(const std::vector<std::string>& args) override;

 private:
  App& app_;
  std::string scheme_, app_id_, program_, icon_png_;
  std::vector<std::string> own_args_;
};

// The mimeapps.list text `text` with `key=value` in its [Default Applications] group. Every other
// line is kept byte for byte (comments, blank lines, other groups, CR LF line ends, a last line
// without a line end). The first `key` line of the group (blanks around "=" allowed, in any
// instance of the group) is replaced in place and later ones are dropped; without one the key goes
// after the last key of the group's first instance (else right under its header); without the
// group, the group is appended after a blank line.
std::string set_mime_default(const std::string& text, const std::string& key,
                             const std::string& value);

// Changes the user's <config home>/mimeapps.list: `edit` gets its text (empty when there is none)
// and answers the new one. Nothing is written when the text stays the same; a file that is a
// symbolic link stays one (its final target is replaced, atomically, in the target's folder); an
// empty text removes a file that is no link (a link's target is emptied instead). A file that
// cannot be read (no permission, a folder in its place) answers "the file associations in <path>
// cannot be read: <system error text>" before `edit` runs, and nothing changes.
Status edit_mimeapps(const std::function<std::string(const std::string&)>& edit);

// The mimeapps.list text `text` without the lines of its [Default Applications] group that set
// `key` to one of `values` (a default the user chose since stays). When that leaves the file's
// last group without a key, the group goes with the blank line before it: what set_mime_default
// added to a file is taken away again byte for byte.
std::string remove_mime_default(const std::string& text, const std::string& key,
                                const std::vector<std::string>& values);

}  // namespace vorna::desktop
