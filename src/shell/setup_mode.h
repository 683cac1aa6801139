// The setup program: one window labelled "setup" showing splash/setup.html, and the five commands
// it may call. It has none of the application's parts (no tray, guard, registrars, updater or
// hotkeys); the page holds the whole dialogue.
#pragma once

#include <string>
#include <string_view>

#include "base/pool.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"
#include "system/system.h"

namespace vorna::shell {

enum class SetupMode { Install, Uninstall };

// "install" or "uninstall".
std::string_view setup_mode_name(SetupMode mode);

// The setup window: "splash/setup.html", titled "VORNA Setup", 720 x 440 logical pixels, without
// frame, not resizable, not maximisable. Its web data lives in the setup program's own folder
// ("profile" in the work folder), which the program names as its default.
desktop::WindowOptions setup_window_options();

// What the setup window's commands answer:
//   setup_state      {"version": "<version>", "mode": "install"|"uninstall"}, in that order
//   setup_install    null, or the text of the install step that failed
//   setup_uninstall  null, or one of the two texts uninstall lets through; when the start could
//                    not move the uninstaller out of the install folder, that reason and nothing
//                    is removed
//   setup_launch     the installed copy starts with "--after-setup" and the program ends (0);
//                    else "could not start VORNA: <system error text>" and setup stays open
//   setup_cancel     the program ends (0)
// Install and uninstall take seconds (a running copy may need 8 s to end): they run one at a time
// on a thread of their own, never on the loop.
class SetupProgram {
 public:
  // `source`: the file install copies (setup::kOwnProgram). `icon_png`: the app's icon, installed
  // into the user's icon theme with the menu entry. `cannot_uninstall`: when not empty, what
  // setup_uninstall answers instead of uninstalling (setup::relocate_uninstaller's error).
  SetupProgram(desktop::App& app, system::System& system, SetupMode mode, std::string source,
               std::string icon_png, std::string cannot_uninstall = {});
  // Waits for a command still at work.
  ~SetupProgram();
  SetupProgram(const SetupProgram&) = delete;
  SetupProgram& operator=(const SetupProgram&) = delete;

  // The framework's name check: the five commands and nothing else.
  desktop::CommandNames names() const;
  // The command handler; loop thread.
  void handle(const desktop::Invocation& call, const desktop::Reply& reply) REQUIRES(kLoop);

 private:
  desktop::App& app_;
  system::System& system_;
  SetupMode mode_;
  std::string source_;
  std::string icon_png_;
  std::string cannot_uninstall_;
  TaskPool work_{"vorna-setup", 1};
};

}  // namespace vorna::shell
