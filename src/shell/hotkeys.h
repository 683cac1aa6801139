// The two global hotkeys from the preferences. Pressing one tells the pages by an event; the page
// decides what to do.
#pragma once

#include "base/diagnostics.h"
#include "desktop/desktop.h"
#include "shell/prefs.h"

namespace vorna::shell {

// Unregisters every shortcut of the app, then registers the levels and the backdrop hotkey in
// that order. "Ctrl" in a stored accelerator becomes "CmdOrCtrl". A hotkey that does not parse or
// is refused (taken elsewhere, a duplicate) gives `diag` the line "hotkey <accelerator as stored>:
// <error>" and stays unregistered; nothing reaches the page. Calls `diag` on the calling thread.
void register_hotkeys(desktop::App& app, const Hotkeys& hotkeys, const Diagnostics& diag = {});

}  // namespace vorna::shell
