// The in-memory backend's user and desktop services: the simulated user, the tray icon and its
// host, global shortcuts, save dialogs, notifications and message boxes.
#include <algorithm>

#include "desktop/accelerator.h"
#include "desktop/memory/internal.h"

namespace vorna::desktop {

using namespace memory_impl;

// ---- tray, shortcuts, dialogs ----------------------------------------------------------------

Status MemoryApp::create_tray(TrayOptions options) {
  std::string id = options.id;
  return run({"create_tray", id, {}}, [this, options, id]() -> Status {
    MutexLock lock(mu_);
    // Ids must be non-empty and unique. Creating "main" twice leaves one entry in trays_ and fails
    // the second call.
    if (id.empty()) return fail("a tray icon needs an id");
    for (const auto& t : trays_)
      if (t.id == id) return fail("a tray icon with the id " + id + " already exists");
    trays_.push_back(options);
    return ok();
  });
}

// An icon can exist without being shown: create_tray does not look at tray_host_, so an icon
// created while no host is present counts as shown once set_tray_host(true) is called.
bool MemoryApp::tray_shown() {
  MutexLock lock(mu_);
  return !trays_.empty() && tray_host_;
}

Status MemoryApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  std::string text = to_string(shortcut);
  // Shared ownership lets a key press take its own reference under mu_ and call the handler after
  // unlocking. The handler then stays alive even if unregister_all_shortcuts drops the
  // registration meanwhile.
  auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
  return run({"register_shortcut", text, {}}, [this, shortcut, shared, text]() -> Status {
    MutexLock lock(mu_);
    if (shortcut.key.empty()) return fail("a shortcut needs a key");
    // The app's own registrations are checked first, so a shortcut that is both registered here
    // and held elsewhere fails with the already-registered text.
    for (const auto& r : registered_)
      if (r.shortcut == shortcut) return fail(already_registered_text(shortcut));
    for (const auto& s : held_elsewhere_)
      if (s == shortcut) return fail(held_elsewhere_text(shortcut));
    registered_.push_back({shortcut, shared});
    return ok();
  });
}

Status MemoryApp::unregister_all_shortcuts() {
  return run({"unregister_all_shortcuts", {}, {}}, [this]() -> Status {
    MutexLock lock(mu_);
    registered_.clear();
    // Forgetting the held keys too means a later release of one finds nothing and calls no
    // handler, and a shortcut registered again reports its next press instead of taking it for a
    // key repeat.
    pressed_.clear();
    return ok();
  });
}

// Opens one dialog and takes over `answer`. The dialog joins the queue only after run succeeds,
// and it is paired at once because an answer may have been queued before it opened.
void MemoryApp::show_dialog(const SaveDialogOptions& options, uint64_t id,
                            std::shared_ptr<DialogAnswer> answer) {
  Status opened = run({"save_dialog", options.parent_label, {}}, [this, &options]() -> Status {
    MutexLock lock(mu_);
    save_dialogs_.push_back(options);
    return ok();
  });
  // A dialog that fails to open gets the error as its answer straight away. It never enters
  // open_dialogs_, so it uses up none of the queued answers.
  if (!opened) {
    answer->give(fail(opened.error()));
    return;
  }
  MutexLock lock(mu_);
  open_dialogs_.push_back({id, std::move(answer)});
  pair_dialogs_locked();
}

// Needs mu_ held. Matches two queues, oldest with oldest: with dialogs 1 and 2 open and one answer
// queued, dialog 1 takes it and dialog 2 stays open. Extra answers wait in the same way for later
// dialogs.
void MemoryApp::pair_dialogs_locked() {
  // Once the loop has ended, the dialogs still open answer as it ends (loop_main).
  if (loop_ended_ || stop_) return;
  while (!open_dialogs_.empty() && !dialog_answers_.empty()) {
    auto answer = std::move(open_dialogs_.front().answer);
    open_dialogs_.pop_front();
    auto path = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    // The answer is given from a queued task, since calling it here would run its callback with
    // mu_ held.
    enqueue_locked([answer, path] { answer->give(path); });
  }
}

void MemoryApp::show_save_dialog(const SaveDialogOptions& options,
                                 std::shared_ptr<DialogAnswer> answer) {
  uint64_t id;
  {
    MutexLock lock(mu_);
    // The id is drawn in its own scope because show_dialog locks mu_ itself.
    id = next_dialog_++;
  }
  show_dialog(options, id, std::move(answer));
}

// Blocking form of the dialog: it opens the dialog through the loop, then waits on a private slot
// that the answer's callback fills. The wait is limited by call_timeout, after which the dialog is
// withdrawn if it is still open.
Result<std::optional<std::string>> MemoryApp::save_dialog(const SaveDialogOptions& options) {
  // Waiting on the loop thread would block the very thread that has to deliver the answer, so the
  // call is refused, and the refusal still goes into the journal.
  if (on_loop_thread()) {
    MutexLock lock(mu_);
    journal_locked("save_dialog (failed)");
    return fail(kDialogOnLoop);
  }
  // The slot is shared with the callback, so it lives as long as either side needs it. Its own
  // mutex lets this thread wait without holding mu_, which pairing needs.
  struct Slot {
    Mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::optional<std::string>>> value GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  auto answer = std::make_shared<DialogAnswer>([slot](Result<std::optional<std::string>> r) {
    MutexLock lock(slot->mu);
    slot->value = std::move(r);
    slot->cv.notify_all();
  });
  uint64_t id;
  {
    MutexLock lock(mu_);
    id = next_dialog_++;
  }
  (void)call<bool>(
      [&]() REQUIRES(kLoop) {
        show_dialog(options, id, answer);
        return true;
      },
      false);
  answer.reset();  // what is left of it is the open dialog's
  {
    MutexLock lock(slot->mu);
    if (lock.wait_for(slot->cv, options_.call_timeout,
                      [&]() REQUIRES(slot->mu) { return slot->value.has_value(); }))
      return std::move(*slot->value);
  }
  {
    // After a timeout, mu_ decides the race with answer_save_dialog. If the id is still in
    // open_dialogs_, no answer has been paired with it, and erasing it under the same lock keeps
    // later answers for other dialogs. The search goes by id because other dialogs may be queued
    // before or after this one.
    MutexLock app_lock(mu_);
    auto it = std::find_if(open_dialogs_.begin(), open_dialogs_.end(),
                           [&](const OpenDialog& d) { return d.id == id; });
    if (it != open_dialogs_.end()) {
      it->answer->withdraw();  // no answer goes to it any more
      open_dialogs_.erase(it);
      return fail("the save dialog got no answer");
    }
  }
  // Its answer is on the way to the loop (or the loop has ended and answered).
  MutexLock lock(slot->mu);
  // No time limit here: the dialog has left the queue, and returning early would lose the answer
  // given to it.
  lock.wait(slot->cv, [&]() REQUIRES(slot->mu) { return slot->value.has_value(); });
  return std::move(*slot->value);
}

// May be called before any dialog is open; the path then waits in dialog_answers_ for the next
// one. An empty optional is queued and delivered like a path.
void MemoryApp::answer_save_dialog(std::optional<std::string> path) {
  MutexLock lock(mu_);
  dialog_answers_.push_back(std::move(path));
  pair_dialogs_locked();
  cv_.notify_all();
}

size_t MemoryApp::open_dialogs() const {
  MutexLock lock(mu_);
  // A dialog stops counting as soon as it is paired, which can be before its callback has run.
  return open_dialogs_.size();
}

Status MemoryApp::notify(const std::string& title, const std::string& body) {
  return run({"notify", {}, title}, [this, title, body]() -> Status {
    MutexLock lock(mu_);
    return notify_locked({title, body, ""});
  });
}

Status MemoryApp::message_box(const std::string& caption, const std::string& text) {
  return run({"message_box", {}, caption}, [this, caption, text]() -> Status {
    MutexLock lock(mu_);
    message_boxes_.push_back({caption, text});
    return ok();
  });
}

Status MemoryApp::close_message_boxes() {
  return simulate([this]() -> Status {
    MutexLock lock(mu_);
    message_boxes_.clear();
    return ok();
  });
}

// Needs mu_ held. Without a notification service the call fails and nothing is recorded, so
// notifications_ lists just those that were accepted.
Status MemoryApp::notify_locked(Notification notification) {
  if (!notification_service_)
    return fail(std::string(kNotShown) + "no notification service is running");
  notifications_.push_back(std::move(notification));
  return ok();
}

void MemoryApp::set_notification_service(bool present) {
  MutexLock lock(mu_);
  notification_service_ = present;
}

// `index` counts from 0 in the order of recording: with two notifications, 0 and 1 work and 2
// fails. A click does not remove the entry, so the indexes of the others stay the same.
Status MemoryApp::click_notification(size_t index) {
  return simulate([this, index]() -> Status {
    std::string label;
    {
      MutexLock lock(mu_);
      if (index >= notifications_.size())
        return fail("there is no notification " + std::to_string(index));
      // The label is copied so that the click can be reported after mu_ is released.
      label = notifications_[index].label;
    }
    fire_notification_clicked(label);
    return ok();
  });
}

// ---- simulated user actions ------------------------------------------------------------------

Status MemoryApp::user_close(const std::string& label) {
  return simulate([this, label]() -> Status {
    {
      // A user can close only a window they can see, so a hidden one fails here, before anything
      // is closed.
      MutexLock lock(mu_);
      Status shown = with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
        if (!w.visible) return fail("the window " + label + " is hidden");
        return ok();
      });
      if (!shown) return shown;
    }
    // Runs after the lock scope and goes by label, since the Window reference is good only while
    // mu_ is held.
    close_now(label);
    return ok();
  });
}

Status MemoryApp::user_minimize(const std::string& label) {
  return simulate([this, label]() -> Status {
    MutexLock lock(mu_);
    return with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
      if (!w.visible) return fail("the window " + label + " is hidden");
      minimize_locked(w);
      return ok();
    });
  });
}

Status MemoryApp::user_restore(const std::string& label) {
  return simulate([this, label]() -> Status {
    MutexLock lock(mu_);
    return with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
      // Restoring brings back a minimised window but does not show a hidden one, which is an error
      // as in user_minimize. On success the window also takes the focus.
      if (!w.visible) return fail("the window " + label + " is hidden");
      unminimize_locked(w);
      move_focus_locked(label);
      return ok();
    });
  });
}

// Clicking a window on screen does what restoring it from the task bar does.
Status MemoryApp::user_focus(const std::string& label) { return user_restore(label); }

Status MemoryApp::focus_elsewhere() {
  return simulate([this]() -> Status {
    MutexLock lock(mu_);
    // No label means that none of the app's windows has the focus.
    move_focus_locked(std::nullopt);
    return ok();
  });
}

Status MemoryApp::move_window(const std::string& label, PhysicalPosition outer_position) {
  return simulate([this, label, outer_position]() -> Status {
    MutexLock lock(mu_);
    return with_window_locked(label, [&](Window& w) REQUIRES(mu_) -> Status {
      w.maximized = false;  // dragging a maximised window restores it
      w.fullscreen = false;
      w.position = outer_position;
      // Reported last, so the report sees the new position with both the maximised and fullscreen
      // states already cleared.
      report_geometry_locked(w);
      return ok();
    });
  });
}

Status MemoryApp::tray_activate() {
  return tray_click({MouseButton::Left, MouseButtonState::Up, false});
}

// Clicks go to the first icon created, whatever others exist. An icon without a click handler
// accepts the click and does nothing.
Status MemoryApp::tray_click(const TrayClick& click) {
  return simulate([this, click]() -> Status {
    std::function<void(const TrayClick&)> on_click;
    {
      MutexLock lock(mu_);
      if (trays_.empty()) return fail("there is no tray icon");
      if (!tray_host_) return fail("no tray host shows the icon");
      // The handler is copied under mu_ and called after unlocking, so it can call methods of the
      // app that lock mu_.
      on_click = trays_.front().on_click;
    }
    if (on_click) guarded(*protocol_, "the tray click handler", [&] { on_click(click); });
    return ok();
  });
}

Status MemoryApp::tray_menu(const std::string& item_id) {
  return simulate([this, item_id]() -> Status {
    std::function<void(const std::string&)> on_menu;
    {
      MutexLock lock(mu_);
      if (trays_.empty()) return fail("there is no tray icon");
      if (!tray_host_) return fail("no tray host shows the icon");
      // `menu` and `it` point into trays_, so every check on the item happens under the lock, and
      // only the copied handler is used afterwards.
      const auto& menu = trays_.front().menu;
      auto it = std::find_if(menu.begin(), menu.end(),
                             [&](const TrayMenuItem& i) { return i.id == item_id; });
      if (it == menu.end()) return fail("the tray menu has no item " + item_id);
      if (!it->enabled) return fail("the tray menu item " + item_id + " is disabled");
      on_menu = trays_.front().on_menu;
    }
    if (on_menu) guarded(*protocol_, "the tray menu handler", [&] { on_menu(item_id); });
    return ok();
  });
}

// Press, press, release of a registered shortcut calls the handler twice: Pressed for the first
// press and Released at the end. The second press finds the shortcut in pressed_ and returns.
Status MemoryApp::press_shortcut(const Shortcut& shortcut) {
  return simulate([this, shortcut]() -> Status {
    std::shared_ptr<ShortcutHandler> handler;
    {
      MutexLock lock(mu_);
      if (std::find(pressed_.begin(), pressed_.end(), shortcut) != pressed_.end())
        return ok();  // held down: the key repeats, the service reports the press once
      for (const auto& r : registered_)
        if (r.shortcut == shortcut) handler = r.handler;
      if (!handler) return ok();
      // Only registered shortcuts are marked as held. Pressing an unregistered one leaves no
      // trace, so it reports normally once it is registered.
      pressed_.push_back(shortcut);
    }
    if (*handler)
      guarded(*protocol_, "a shortcut handler",
              [&] { (*handler)(shortcut, ShortcutState::Pressed); });
    return ok();
  });
}

Status MemoryApp::release_shortcut(const Shortcut& shortcut) {
  return simulate([this, shortcut]() -> Status {
    std::shared_ptr<ShortcutHandler> handler;
    {
      MutexLock lock(mu_);
      auto it = std::find(pressed_.begin(), pressed_.end(), shortcut);
      // A release without a recorded press is ignored, so a handler gets Released only after its
      // shortcut was pressed.
      if (it == pressed_.end()) return ok();
      // Erasing the entry is what lets the next press count as a new one.
      pressed_.erase(it);
      for (const auto& r : registered_)
        if (r.shortcut == shortcut) handler = r.handler;
    }
    if (handler && *handler)
      guarded(*protocol_, "a shortcut handler",
              [&] { (*handler)(shortcut, ShortcutState::Released); });
    return ok();
  });
}

void MemoryApp::set_tray_host(bool present) {
  MutexLock lock(mu_);
  // Icons stay in trays_ while the host is away, so they show again when it returns.
  tray_host_ = present;
}

void MemoryApp::hold_shortcut_elsewhere(const Shortcut& shortcut) {
  MutexLock lock(mu_);
  // Affects later registrations only; a shortcut already in registered_ stays registered and keeps
  // its handler.
  held_elsewhere_.push_back(shortcut);
}

// ---- recordings ------------------------------------------------------------------------------

std::vector<Notification> MemoryApp::notifications() const {
  MutexLock lock(mu_);
  return notifications_;
}

std::vector<MessageBoxRecord> MemoryApp::message_boxes() const {
  MutexLock lock(mu_);
  // Holds the boxes still open: close_message_boxes empties this list.
  return message_boxes_;
}

std::vector<std::string> MemoryApp::opened_urls() const {
  MutexLock lock(mu_);
  return opened_urls_;
}

std::vector<std::string> MemoryApp::revealed_items() const {
  MutexLock lock(mu_);
  return revealed_items_;
}

std::vector<SaveDialogOptions> MemoryApp::save_dialogs() const {
  MutexLock lock(mu_);
  // A history, not the open dialogs: entries stay after a dialog is answered or withdrawn.
  // open_dialogs counts those still waiting.
  return save_dialogs_;
}

std::vector<TrayOptions> MemoryApp::trays() const {
  MutexLock lock(mu_);
  return trays_;
}

std::vector<Shortcut> MemoryApp::shortcuts() const {
  // Lists the app's own registrations in the order they were made, without their handlers;
  // shortcuts held elsewhere are left out.
  MutexLock lock(mu_);
  std::vector<Shortcut> out;
  for (const auto& r : registered_) out.push_back(r.shortcut);
  return out;
}

}  // namespace vorna::desktop
