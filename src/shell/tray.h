// The shell's tray: the icon with its menu, and closing the main window into it. Loop thread.
#pragma once

#include "base/error.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"

namespace vorna::shell {

struct Context;

// Creates the tray icon "main": tooltip the product name, menu "Open VORNA" (reveal_app) and
// "Quit" (quit_app); a left click released, not a double click, reveals. The menu does not open
// on a left click. The seam's error when the icon cannot be made.
Status create_tray(Context& ctx) REQUIRES(kLoop);

// The main window's close request. With closeToTray off: the quit sequence. On: the close is
// prevented, the geometry saved, and the main and secondary windows go to the tray (hidden) with
// their web views told; when no tray is shown on this desktop they are minimised instead, so they
// stay reachable from the task bar, and stderr says so once per process.
void close_main_to_tray(Context& ctx, desktop::WindowEvent& event) REQUIRES(kLoop);

}  // namespace vorna::shell
