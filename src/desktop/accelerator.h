// The accelerator grammar of the global-shortcut service: modifier names and one key joined by
// "+", names matched without regard to letter case. Modifiers: Shift; Control or Ctrl; Alt or
// Option; Super, Meta, Cmd or Command; CmdOrCtrl (also CommandOrControl, CmdOrControl,
// CommandOrCtrl), which is Control here. Keys: A-Z, 0-9, F1-F24, Space, Enter (Return), Tab,
// Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right, Escape (Esc).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

Result<Shortcut> parse_accelerator(std::string_view text);

// "Ctrl+Shift+H" style text of a shortcut, for messages.
std::string to_string(const Shortcut& shortcut);

// What every backend's global shortcuts answer for a combination this app registered already:
// "the shortcut <text> is already registered"; and for one that another program holds: "the
// shortcut <text> is held by another program".
std::string already_registered_text(const Shortcut& shortcut);
std::string held_elsewhere_text(const Shortcut& shortcut);

}  // namespace vorna::desktop
