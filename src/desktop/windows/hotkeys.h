// Global shortcuts: RegisterHotKey on a hidden window of our own. WM_HOTKEY is the press (once
// while held: MOD_NOREPEAT); there is no message for the release, so while the key is held a
// timer looks at it (GetAsyncKeyState every 30 ms) and reports the release when it is up. Presses
// while held are not reported (Wine repeats WM_HOTKEY with the key's auto-repeat even with
// MOD_NOREPEAT), so a release and a new press within one look are one press. Windows
// code only.
//
// Threads: the loop thread for everything; the handlers run there, and what they throw is caught
// and reported through `diag`.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/desktop.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

// The virtual-key code of a key as the accelerator grammar names it ("A".."Z", "0".."9",
// "F1".."F24", "Space", "Enter", "PageUp", ...); nullopt for any other name.
std::optional<UINT> virtual_key(std::string_view key);
// RegisterHotKey's modifier flags for the Modifier bits, with MOD_NOREPEAT.
UINT hotkey_modifiers(uint8_t modifiers);

class Hotkeys {
 public:
  // Fails with "the window for global shortcuts could not be made: <why>".
  static Result<std::unique_ptr<Hotkeys>> create(Diagnostics diag);
  ~Hotkeys();  // unregisters everything
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Errors: "the shortcut <text> is already registered" (by this app), "the shortcut <text> is
  // held by another program", "the shortcut <text> names a key Windows does not know", "the
  // shortcut <text> could not be registered: <system error>".
  Status add(const Shortcut& shortcut, ShortcutHandler handler);
  void clear();
  // The window WM_HOTKEY comes to (its wParam: the registration's id).
  HWND window() const;

  struct State;

 private:
  explicit Hotkeys(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorna::desktop::windows
