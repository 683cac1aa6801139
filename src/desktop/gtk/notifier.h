// Desktop notifications over the freedesktop notification interface (org.freedesktop.Notifications
// on the session bus, through GDBus): each one carries the app's name, its icon as image data and
// a default action, and the service's ActionInvoked signal for that action is a click.
//
// Threads: create(), send(), available() and the destructor on the loop thread, whose main context
// gets the service's answers and signals; send_sync() on any other thread. The callbacks run on
// the loop thread; what they throw is caught and reported through `diag`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"

namespace vorna::desktop::gtk {

class Notifier {
 public:
  using Clicked = std::function<void(const std::string& label)>;

  // `icon_png` may be empty (no image) or not a PNG image (no image, one diagnostic line).
  // Fails with "the notification could not be shown: <why>" when there is no session bus.
  static Result<std::unique_ptr<Notifier>> create(std::string app_name, std::string app_id,
                                                  const std::string& icon_png, Clicked clicked,
                                                  Diagnostics diag);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends a notification for `label` (empty: the app's own); `done` once the service has taken it
  // or refused it, at most 10 s later: "the notification could not be shown: <the bus's error>".
  // The title and body are text: the service is asked whether it reads markup in the body
  // ("body-markup"), and then, or when it does not say, the body goes escaped.
  void send(const std::string& title, const std::string& body, const std::string& label,
            std::function<void(Status)> done);
  // The same, waiting on the calling thread, which must not be the loop thread.
  Status send_sync(const std::string& title, const std::string& body, const std::string& label);
  // Whether a notification service answers (one running or one the bus can start).
  void available(std::function<void(bool)> done);

  struct State;

 private:
  explicit Notifier(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorna::desktop::gtk
