// The system's message box, without an owner window: for what a program says before or instead
// of its windows (setup's errors).
#pragma once

#include <string>

namespace vorna::desktop::gtk {

enum class MessageKind { Info, Error };

// Shows a modal box with `caption` as its title, `text`, the kind's icon and an OK button, and
// waits until the user closes it. Initialises GTK when nothing has yet; without a display it
// writes "<caption>: <text>" to standard error instead. The thread that owns GTK (or, before GTK
// runs, the main thread).
void message_box(const std::string& caption, const std::string& text, MessageKind kind);

// The same box without the wait: shown at once, destroyed when the user presses OK (or closes
// it), while the loop serves everything else. False when GTK has no display. The loop thread.
bool open_message_box(const std::string& caption, const std::string& text, MessageKind kind);

}  // namespace vorna::desktop::gtk
