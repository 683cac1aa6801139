// The hooks, the native listeners, the dialog guard and the texts every backend shares.
#include "desktop/loop_app.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "desktop/protocol.h"

namespace vorna::desktop {

namespace {

std::string num(double v) { return fmt::format("{}", v); }

// The bound is exclusive and holds on both sides of zero: 9999999 passes, while 10000000, an
// infinity and NaN do not.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < 1e7; }

}  // namespace

std::string no_window_text(const std::string& label) { return "no window labelled " + label; }

std::string size_text(double width, double height) { return num(width) + "x" + num(height); }

std::string position_text(double x, double y) { return num(x) + "," + num(y); }

const char* theme_text(Theme theme) {
  switch (theme) {
    case Theme::Light:
      return "light";
    case Theme::Dark:
      return "dark";
    case Theme::System:
      return "system";
  }
  // Reached only by a value that is none of the enumerators. Leaving out a default case lets
  // compilers warn when a new theme is not handled above.
  return "system";
}

Status check_size(LogicalSize size) {
  if (!usable(size.width) || !usable(size.height) || size.width <= 0 || size.height <= 0)
    return fail("invalid size " + size_text(size.width, size.height));
  return ok();
}

// No value passes, and so does a zero, unlike in check_size: 0x600 is a valid minimum but not a
// valid size.
Status check_min_size(const std::optional<LogicalSize>& size) {
  if (size &&
      (!usable(size->width) || !usable(size->height) || size->width < 0 || size->height < 0))
    return fail("invalid minimum size " + size_text(size->width, size->height));
  return ok();
}

// Negative coordinates are allowed, so -1200,0 passes.
Status check_position(LogicalPosition position) {
  if (!usable(position.x) || !usable(position.y))
    return fail("invalid position " + position_text(position.x, position.y));
  return ok();
}

bool is_absolute_url(const std::string& url) { return Url::parse(url).has_value(); }

Status check_window_options(const WindowOptions& options) { return validate(options); }

// The copy is made on the caller's thread. A call that times out returns while its task may still
// be queued, so the task must not refer to the caller's payload.
std::shared_ptr<const nlohmann::json> share_payload(const nlohmann::json& payload) {
  return std::make_shared<const nlohmann::json>(payload);
}

// ---- the save dialog's answer ------------------------------------------------------------------

DialogAnswer::~DialogAnswer() { give(fail(kAppClosing)); }

void DialogAnswer::give(Result<std::optional<std::string>> answer) {
  SaveDialogDone once;
  {
    MutexLock lock(mu_);
    // Taking the callback out under the lock decides which of several threads answers; the others
    // find it empty. It runs after the lock is released, so it may call back into this object
    // without a deadlock.
    once = std::exchange(done_, nullptr);
  }
  if (!once) return;
  // The destructor answers through here as well, and an exception leaving a destructor would end
  // the process.
  if (auto thrown = catch_all([&] { once(std::move(answer)); }))
    std::fprintf(stderr, "a save dialog's answer threw: %s\n", thrown->c_str());
}

bool DialogAnswer::withdraw() {
  MutexLock lock(mu_);
  // True means the callback was still there and is now dropped, so neither a later give() nor the
  // destructor has anything to call.
  return std::exchange(done_, nullptr) != nullptr;
}

Result<std::optional<std::string>> LoopAppBase::save_dialog(const SaveDialogOptions& options) {
  // The dialog is shown by a task of this same thread, so waiting here would block the loop that
  // has to run it.
  if (on_loop_thread()) return fail(kDialogOnLoop);
  // Shared because a promise cannot be copied, while the callback holding it may have to be.
  // DialogAnswer calls that callback at most once, which matters as a second set_value would
  // throw.
  auto answer = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
  auto got = answer->get_future();
  open_save_dialog(
      options, [answer](Result<std::optional<std::string>> r) { answer->set_value(std::move(r)); });
  return got.get();
}

void LoopAppBase::open_save_dialog(const SaveDialogOptions& options, SaveDialogDone done) {
  auto answer = std::make_shared<DialogAnswer>(std::move(done));
  // The options are captured by value, since the caller's may be gone when the task runs. If a
  // queued task is dropped later, its copy of `answer` is the last one and its destructor answers
  // kAppClosing.
  bool queued = queue_task([this, options, answer]() mutable {
    assert_on_loop();
    show_save_dialog(options, std::move(answer));
  });
  // The local copy outlives the refused task, so this text goes out before the destructor could
  // give its own.
  if (!queued) answer->give(fail(kLoopGone));
}

// ---- hooks -------------------------------------------------------------------------------------

void LoopAppBase::set_command_handler(CommandHandler handler) {
  // A use already under way keeps its copy, so the old handler can still be running after this
  // returns. The same holds for the other hooks that are copied before use.
  MutexLock lock(hooks_mu_);
  command_handler_ = std::move(handler);
}

void LoopAppBase::set_command_names(CommandNames names) {
  MutexLock lock(hooks_mu_);
  command_names_ = std::move(names);
}

void LoopAppBase::set_page_load_handler(PageLoadHandler handler) {
  MutexLock lock(hooks_mu_);
  page_load_handler_ = std::move(handler);
}

void LoopAppBase::set_window_event_handler(WindowEventHandler handler) {
  MutexLock lock(hooks_mu_);
  window_event_handler_ = std::move(handler);
}

void LoopAppBase::set_notification_handler(NotificationHandler handler) {
  MutexLock lock(hooks_mu_);
  notification_handler_ = std::move(handler);
}

// The copy may be empty, and it runs outside the catch that the fire_ methods put around theirs;
// both are left to the caller.
CommandHandler LoopAppBase::command_handler() const {
  MutexLock lock(hooks_mu_);
  return command_handler_;
}

CommandNames LoopAppBase::command_names() const {
  MutexLock lock(hooks_mu_);
  return command_names_;
}

// The event is passed on by reference, so what the handler changes in it is there for the caller
// afterwards, even if the handler then throws.
void LoopAppBase::fire_window_event(const std::string& label, WindowEvent& event) {
  WindowEventHandler handler;
  {
    MutexLock lock(hooks_mu_);
    handler = window_event_handler_;
  }
  if (!handler) return;
  if (auto thrown = catch_all([&] { handler(label, event); }))
    callback_threw("the window-event handler threw: " + *thrown);
}

void LoopAppBase::fire_page_loaded(const std::string& label, const std::string& url) {
  PageLoadHandler handler;
  {
    MutexLock lock(hooks_mu_);
    handler = page_load_handler_;
  }
  if (!handler) return;
  if (auto thrown = catch_all([&] { handler(label, url); }))
    callback_threw("the page-load handler threw: " + *thrown);
}

void LoopAppBase::fire_notification_clicked(const std::string& label) {
  NotificationHandler handler;
  {
    MutexLock lock(hooks_mu_);
    handler = notification_handler_;
  }
  if (!handler) return;
  if (auto thrown = catch_all([&] { handler(label); }))
    callback_threw("the notification handler threw: " + *thrown);
}

// ---- native listeners --------------------------------------------------------------------------

uint64_t LoopAppBase::listen(const std::string& event, EventHandler handler) {
  MutexLock lock(listeners_mu_);
  // Ids count up from 1 and are not given out again after unlisten(). As the map is sorted by id,
  // listeners are called in the order they were added.
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::move(handler)));
  return id;
}

void LoopAppBase::unlisten(uint64_t id) {
  MutexLock lock(listeners_mu_);
  // An unknown id, or one removed before, does nothing.
  listeners_.erase(id);
}

size_t LoopAppBase::listener_count(const std::string& event) const {
  MutexLock lock(listeners_mu_);
  size_t n = 0;
  // Counts entries with an empty handler too, although dispatch_to_listeners() passes over them.
  for (const auto& [id, entry] : listeners_) n += entry.first == event ? 1 : 0;
  return n;
}

void LoopAppBase::dispatch_to_listeners(const std::string& event, const nlohmann::json& payload) {
  // The handlers are copied first and called without the lock, so one may call listen() or
  // unlisten() itself. A listener removed during the round is still called in it, and one added
  // waits for the next event.
  std::vector<EventHandler> handlers;
  {
    MutexLock lock(listeners_mu_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event && entry.second) handlers.push_back(entry.second);
  }
  // Each call has its own catch, so a listener that throws does not keep the payload from those
  // after it.
  for (auto& handler : handlers)
    if (auto thrown = catch_all([&] { handler(payload); }))
      callback_threw("a listener of " + event + " threw: " + *thrown);
}

}  // namespace vorna::desktop
