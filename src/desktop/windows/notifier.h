// Notifications as balloons from a notification-area icon of the notifier's own: it needs no
// registration with the system (a toast would need the app's AppUserModelID registered with a
// shortcut). The balloon carries the app's icon (NIIF_USER); the icon is added for the balloon and
// removed once the balloon goes (NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE) or is clicked
// (NIN_BALLOONUSERCLICK, which is the click reported). Windows code only.
//
// Threads: the loop thread (the one that runs the window's messages) for everything; the
// callbacks run there, and what they throw is caught and reported through `diag`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

class Notifier {
 public:
  using Clicked = std::function<void(const std::string& label)>;

  // The message the notification area sends the notifier's window: LOWORD(lParam) the event.
  static constexpr UINT kCallbackMessage = WM_APP + 0x102;

  // `app_name` is the icon's tooltip. Errors: "the notification icon is not a PNG image", "the
  // notification icon could not be made: <why>", "the window for notifications could not be
  // made: <why>".
  static Result<std::unique_ptr<Notifier>> create(std::string app_name, const std::string& icon_png,
                                                  Clicked clicked, Diagnostics diag);
  ~Notifier();  // removes the icon
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a balloon for `label` (empty: the app's own); it replaces one still up, whose click is
  // then no more reported. The title is cut to 63 characters, the body to 255. `done` runs after
  // the call returns: ok once the notification area took it, else "the notification could not
  // be shown: the notification area did not take it".
  void send(const std::string& title, const std::string& body, const std::string& label,
            std::function<void(Status)> done);
  // send() answered at once: for a caller on the loop thread that cannot wait for `done`.
  Status send_now(const std::string& title, const std::string& body, const std::string& label);
  // Whether a notification area is there to take a balloon now: one of ours is up, or the
  // taskbar takes a hidden icon of ours (added and taken back at once). A taskbar window that
  // refuses icons counts as none.
  bool available();
  // Whether a balloon of ours is up now (its icon is in the notification area).
  bool showing() const;
  HWND window() const;

  struct State;

 private:
  explicit Notifier(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorna::desktop::windows
