// The two global hotkeys from the preferences. Pressing one tells the pages by an event; the page
// decides what to do.
#pragma once

#include <iosfwd>

#include "desktop/desktop.h"
#include "shell/prefs.h"

namespace vorna::shell {

// Unregisters every shortcut of the app, then registers the levels and the backdrop hotkey in
// that order. "Ctrl" in a stored accelerator becomes "CmdOrCtrl". A hotkey that does not parse or
// is refused (taken elsewhere, a duplicate) writes "hotkey <accelerator as stored>: <error>\n" to
// `diag` and stays unregistered; nothing reaches the page.
void register_hotkeys(desktop::App& app, const Hotkeys& hotkeys, std::ostream& diag);

}  // namespace vorna::shell
