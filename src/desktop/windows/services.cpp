// The desktop's services of the Windows backend: the tray, global shortcuts, the save dialog,
// notifications and the message box on the App's side, each over its class (tray.h, hotkeys.h,
// save_dialog.h, notifier.h, message_box.h); the opener serves the page's own commands
// (channel.cpp).
#include <utility>

#include "desktop/windows/impl.h"
#include "desktop/windows/message_box.h"

namespace vorna::desktop {

using win::Window;

// The function holds `this`, so a service given it must not outlive the Impl.
Diagnostics WinApp::Impl::diag_fn() {
  return [this](const std::string& line) { diag(line); };
}

// Made on first use. A failure leaves `opener` empty, so the next call tries again. The Impl keeps
// ownership, and the pointer is good until drop_services().
Result<windows::Opener*> WinApp::Impl::openers() {
  if (!opener) {
    auto made = windows::Opener::create(diag_fn());
    if (!made) return fail(made.error());
    opener = std::move(*made);
  }
  return opener.get();
}

Result<windows::Notifier*> WinApp::Impl::notifications() {
  if (!notifier) {
    auto made = windows::Notifier::create(
        options.app_name, options.icon_png,
        [this](const std::string& label) REQUIRES(kLoop) { notification_clicked(label); },
        diag_fn());
    if (!made) return fail("the notification could not be shown: " + made.error());
    notifier = std::move(*made);
  }
  return notifier.get();
}

// Brings up the labelled window if it is visible, else the first visible one, else none. The event
// carries the original label in each case: with "a" hidden and "b" visible, "b" comes up and "a"
// is reported.
void WinApp::Impl::notification_clicked(const std::string& label) {
  Window* w = label.empty() ? nullptr : find(label);
  if (!w || !::IsWindowVisible(w->hwnd)) {
    w = nullptr;
    for (auto& each : windows)
      if (::IsWindowVisible(each->hwnd)) {
        w = each.get();
        break;
      }
  }
  if (w) {
    if (::IsIconic(w->hwnd)) {
      // Set before the restore is asked for, so that it is in place when the window comes back.
      w->focus_when_restored = true;
      self->unminimize_window(*w);
    } else {
      (void)focus(w);
    }
  }
  self->fire_notification_clicked(label);
}

// Ends pointers handed out by openers() and notifications(), and each reset runs that service's
// destructor at once.
void WinApp::Impl::drop_services() {
  // Dialogs still asked for answer "the app is closing"; the opener waits for what it started.
  save_dialog.reset();
  opener.reset();
  notifier.reset();
  hotkeys.reset();
  tray.reset();
}

Status WinApp::create_tray(TrayOptions options) {
  Impl* d = impl_.get();
  return call([d, options = std::move(options)]() mutable -> Status {
    // A second tray is refused, not swapped in. A failed create leaves `tray` empty, so a later
    // call may succeed.
    if (d->tray) return fail("the tray icon exists already");
    auto tray = windows::Tray::create(std::move(options), d->diag_fn());
    if (!tray) return fail(tray.error());
    d->tray = std::move(*tray);
    return ok();
  });
}

bool WinApp::tray_shown() {
  Impl* d = impl_.get();
  return call<bool>([d] { return d->tray && d->tray->shown(); }, false);
}

Status WinApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  Impl* d = impl_.get();
  return call([d, shortcut, handler = std::move(handler)]() mutable -> Status {
    // The first shortcut makes the service, which stays even if add() then fails.
    if (!d->hotkeys) {
      auto made = windows::Hotkeys::create(d->diag_fn());
      if (!made) return fail(made.error());
      d->hotkeys = std::move(*made);
    }
    return d->hotkeys->add(shortcut, std::move(handler));
  });
}

Status WinApp::unregister_all_shortcuts() {
  Impl* d = impl_.get();
  return call([d]() -> Status {
    // Clears the shortcuts but keeps the service for later ones; with none made there is nothing
    // to undo, and that is ok.
    if (d->hotkeys) d->hotkeys->clear();
    return ok();
  });
}

// Touches the Impl directly, without call(), so it has to be called on the loop thread, as
// SaveDialog requires.
void WinApp::show_save_dialog(const SaveDialogOptions& options,
                              std::shared_ptr<DialogAnswer> answer) {
  Impl* d = impl_.get();
  if (!d->save_dialog) {
    auto made = windows::SaveDialog::create(d->diag_fn());
    if (!made) {
      // The answer is given on this path too, since no dialog will come to give it.
      answer->give(fail(made.error()));
      return;
    }
    d->save_dialog = std::move(*made);
  }
  // Stays null when no window has the parent label, and the dialog then opens without an owner.
  HWND owner = nullptr;
  if (Window* w = d->find(options.parent_label)) owner = w->hwnd;
  d->save_dialog->open(options, owner, [answer = std::move(answer)](auto chosen) {
    answer->give(std::move(chosen));
  });
}

Status WinApp::notify(const std::string& title, const std::string& body) {
  Impl* d = impl_.get();
  return call([d, title, body]() REQUIRES(kLoop) -> Status {
    auto notifier = d->notifications();
    if (!notifier) return fail(notifier.error());
    // send_now() gives the status that this call must return. The empty label makes a click go to
    // the first visible window.
    return (*notifier)->send_now(title, body, "");
  });
}

Status WinApp::message_box(const std::string& caption, const std::string& text) {
  // The box runs on a thread of its own; this waits only until it is up.
  auto box = windows::open_message_box(caption, text);
  if (!box) return fail(box.error());
  return ok();
}

}  // namespace vorna::desktop
