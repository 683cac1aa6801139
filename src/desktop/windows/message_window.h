// A hidden top-level window of our own for a service's messages: the notification area's
// callbacks, WM_HOTKEY, timers, broadcasts such as "TaskbarCreated" (which reach top-level
// windows only, never message-only ones), and tasks posted back to the window's thread. Windows
// code only.
//
// Threads: create(), the destructor and hwnd() on the thread that runs the window's messages (the
// loop thread); post() from any thread. The handler and the posted tasks run on that thread; what
// they throw is caught and reported through `diag`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

class MessageWindow {
 public:
  // Answers a message it handles; nullopt passes it on to DefWindowProc.
  using Handler = std::function<std::optional<LRESULT>(UINT message, WPARAM, LPARAM)>;

  // Fails with "the window for <what> could not be made: <system error>".
  static Result<std::unique_ptr<MessageWindow>> create(const std::string& what, Handler handler,
                                                       Diagnostics diag);
  ~MessageWindow();  // drops the tasks still queued: they never run
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  // Queues `task` to run on the window's thread after the current message. False when the window
  // cannot take it (it is being destroyed): the task is dropped then.
  bool post(std::function<void()> task);

  struct Proc;

 private:
  MessageWindow(Handler handler, Diagnostics diag);
  Handler handler_;
  Diagnostics diag_;
  std::string what_;
  HWND hwnd_ = nullptr;
};

// Makes the window of a service's state: its `window` member, whose messages go to its
// `handle(message, wparam, lparam)` (which answers as a Handler does). Errors as create()'s.
template <class State>
Status make_window_for(State& state, const std::string& what, Diagnostics diag) {
  auto window = MessageWindow::create(
      what, [s = &state](UINT m, WPARAM w, LPARAM l) { return s->handle(m, w, l); },
      std::move(diag));
  if (!window) return fail(window.error());
  state.window = std::move(*window);
  return ok();
}

}  // namespace vorna::desktop::windows
