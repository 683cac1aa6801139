// What the in-memory backend's sources share: the window record, the reply bookkeeping, the loop
// call and the operation helpers that every App method goes through.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "desktop/call_pipeline.h"
#include "desktop/memory/memory_app.h"

namespace vorna::desktop {

namespace memory_impl {

inline constexpr const char* kLoopGone = "the event loop did not answer";
inline constexpr const char* kNotShown = "the notification could not be shown: ";

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<std::expected<T, E>> : std::true_type {};

// A save dialog's answer, given once. One that goes unanswered (its task dropped with the loop)
// answers "the event loop did not answer".
struct DialogAnswer {
  explicit DialogAnswer(SaveDialogDone d) : done(std::move(d)) {}
  ~DialogAnswer() { give(fail(kLoopGone)); }
  void give(Result<std::optional<std::string>> answer) {
    SaveDialogDone once;
    {
      std::lock_guard lock(mu);
      once = std::exchange(done, nullptr);
    }
    if (!once) return;
    if (auto thrown = catch_all([&] { once(std::move(answer)); }))
      std::fprintf(stderr, "a save dialog's answer threw: %s\n", thrown->c_str());
  }
  std::mutex mu;
  SaveDialogDone done;
};

inline int to_px(double v) { return static_cast<int>(std::lround(v)); }

inline bool inside(const Monitor& m, long long x, long long y) {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
         y < m.position.y + m.size.height;
}

}  // namespace memory_impl

// What the real backend would report, and the loop the page calls live on: shared with the
// calls, so a Reply kept past the app finds it (and posts nothing more).
struct MemoryApp::Protocol final : CallLoop {
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<bool> exiting{false};  // exit was asked for
  std::thread::id loop_id;           // set before any call

  void note(std::string error) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(error));
  }

  // The app, until it goes.
  void attach(MemoryApp* a) {
    std::lock_guard lock(app_mu);
    app = a;
  }
  bool post(std::function<void()> task) override {
    std::lock_guard lock(app_mu);
    if (!app) return false;
    std::lock_guard app_lock(app->mu_);
    if (app->loop_ended_ || app->stop_) return false;
    app->enqueue_locked(std::move(task));
    return true;
  }
  bool on_loop() const override { return std::this_thread::get_id() == loop_id; }
  bool ending() const override { return exiting.load(); }
  // The breaches of the answer-once rule; refusals are the page's business.
  void note(CallNote kind, const std::string& line) override {
    if (kind != CallNote::Refused) note(line);
  }

 private:
  std::mutex app_mu;
  MemoryApp* app = nullptr;
};

namespace memory_impl {

// Runs a callback as the real loop does: what it throws is reported, and the loop goes on.
template <class F>
void guarded(MemoryApp::Protocol& protocol, const char* what, F&& f) {
  if (auto thrown = catch_all(std::forward<F>(f)))
    protocol.note(std::string(what) + " threw: " + *thrown);
}

}  // namespace memory_impl

struct MemoryApp::Window {
  std::string label;
  std::optional<Geometry> reported;  // the geometry last reported by Moved/Resized events
  WindowOptions options;
  bool visible = false;
  bool minimized = false;
  // An un-minimise was asked and the window manager has not carried it out yet (it does so on
  // the loop, as a real one does after the call has returned); a set_focus meanwhile takes
  // effect when the window is back.
  bool restoring = false;
  bool focus_when_restored = false;
  bool maximized = false;
  bool fullscreen = false;
  // The normal geometry: where the window returns when neither maximised nor full screen.
  PhysicalPosition position;
  PhysicalSize inner;
  // A decorated window gets its frame when first shown, as from a window manager: until then
  // its inner position is its position.
  bool framed = false;
  std::optional<LogicalSize> min_inner;
  std::string title;
  Theme theme = Theme::System;
  std::string url;
  std::string page_title;
  bool page_finished = false;
  bool webview_visible = true;
  int reloads = 0;
  bool web_process = true;
};

// ---- operation helpers -----------------------------------------------------------------------

// Runs `fn` on the loop thread and waits for it (bounded by call_timeout); on the loop thread it
// runs at once. A loop that has ended answers "the event loop did not answer".
template <class F>
auto MemoryApp::call(F fn) -> decltype(fn()) {
  using T = decltype(fn());
  if (on_loop_thread()) return fn();
  auto slot = std::make_shared<std::optional<T>>();
  std::unique_lock lock(mu_);
  if (!loop_ended_) {
    enqueue_locked([this, slot, fn = std::move(fn)]() mutable {
      T value = fn();
      std::lock_guard inner(mu_);
      *slot = std::move(value);
    });
    cv_.wait_for(lock, options_.call_timeout, [&] { return slot->has_value() || loop_ended_; });
  }
  if (slot->has_value()) return std::move(**slot);
  if constexpr (memory_impl::IsResult<T>::value)
    return T(fail(memory_impl::kLoopGone));
  else
    return T{};
}

template <class F>
Status MemoryApp::change(const char* op, const std::string& label, std::string entry, F act) {
  return call([this, op = std::string(op), label, entry = std::move(entry),
               act = std::move(act)]() mutable -> Status {
    size_t at;
    {
      std::lock_guard lock(mu_);
      at = journal_.size();
      journal_locked(entry);
    }
    auto mark_failed = [&] {
      std::lock_guard lock(mu_);
      if (at < journal_.size() && journal_[at] == entry) journal_[at] += " (failed)";
    };
    if (auto text = faults_.take(op, label)) {
      mark_failed();
      return fail(*text);
    }
    Status result = act();
    if (!result) mark_failed();
    return result;
  });
}

template <class F>
auto MemoryApp::with_window_locked(const std::string& label, F fn)
    -> decltype(fn(std::declval<Window&>())) {
  using R = decltype(fn(std::declval<Window&>()));
  Window* w = find_locked(label);
  if (!w) return R(fail("no window labelled " + label));
  return fn(*w);
}

template <class T, class F>
Result<T> MemoryApp::query(const char* op, const std::string& label, F read) {
  return call([this, op = std::string(op), label, read = std::move(read)]() -> Result<T> {
    if (auto text = faults_.take(op, label)) return fail(*text);
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](const Window& w) -> Result<T> { return read(w); });
  });
}

}  // namespace vorna::desktop
