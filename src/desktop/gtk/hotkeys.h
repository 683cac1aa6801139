// Global shortcuts as X11 key grabs on the root window. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/desktop.h"

namespace vorna::desktop::gtk {

class Hotkeys {
 public:
  // Fails unless the display is an X11 display.
  static Result<std::unique_ptr<Hotkeys>> create(Diagnostics diag);
  ~Hotkeys();  // ungrabs everything
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Grabs the combination with every state of Num Lock and Caps Lock. Fails for a combination
  // this app registered already, for a key the keyboard cannot type, and for a combination that
  // another client holds.
  Status add(const Shortcut& shortcut, ShortcutHandler handler);
  void clear();

  struct State;

 private:
  explicit Hotkeys(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorna::desktop::gtk
