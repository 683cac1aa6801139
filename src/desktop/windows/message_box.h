// The system's message box for an error, owned by no window: for what the app says before or
// instead of its windows, and for errors while it runs. Windows code only.
#pragma once

#include <string>

#include "base/error.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

// Shows MessageBoxW with `caption` as its title, `text`, the error icon and an OK button, on a
// thread of its own, and answers once the box is up (its window is active) with the box's window;
// it does not wait for the user: the box goes, and its thread ends, when the user presses OK.
// Errors: "the message box could not be shown: <system error>" (also when it is not up within
// 10 s). Any thread.
Result<HWND> open_message_box(const std::string& caption, const std::string& text);

}  // namespace vorna::desktop::windows
