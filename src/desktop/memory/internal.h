// What the in-memory backend's sources share: the window record, the protocol's error list and
// the window lookup under the lock.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "desktop/call_pipeline.h"
#include "desktop/memory/memory_app.h"

namespace vorna::desktop {

namespace memory_impl {

inline constexpr const char* kNotShown = "the notification could not be shown: ";

inline int to_px(double v) { return static_cast<int>(std::lround(v)); }

inline bool inside(const Monitor& m, long long x, long long y) {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
         y < m.position.y + m.size.height;
}

}  // namespace memory_impl

// What the real backend would report, and the loop the page calls live on: shared with the
// calls, so a Reply kept past the app finds it (and posts nothing more).
struct MemoryApp::Protocol final : CallLoop {
  Mutex mu;
  std::vector<std::string> errors GUARDED_BY(mu);
  std::atomic<bool> exiting{false};  // exit was asked for
  std::thread::id loop_id;           // set before any call

  void note(std::string error) EXCLUDES(mu) {
    MutexLock lock(mu);
    errors.push_back(std::move(error));
  }

  // The app, until it goes.
  void attach(MemoryApp* a) EXCLUDES(app_mu) {
    MutexLock lock(app_mu);
    app = a;
  }
  bool post(std::function<void()> task) override EXCLUDES(app_mu) {
    MutexLock lock(app_mu);
    if (!app) return false;
    MutexLock app_lock(app->mu_);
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
  Mutex app_mu;
  MemoryApp* app GUARDED_BY(app_mu) = nullptr;
};

namespace memory_impl {

// Runs a callback as the real loop does: what it throws is reported, and the loop goes on.
template <class F>
void guarded(MemoryApp::Protocol& protocol, const char* what, F&& f) {
  if (auto thrown = catch_all(std::forward<F>(f)))
    protocol.note(std::string(what) + " threw: " + *thrown);
}

}  // namespace memory_impl

namespace memory_impl {

struct Window {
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

}  // namespace memory_impl

template <class F>
std::invoke_result_t<F&, MemoryApp::Window&> MemoryApp::with_window_locked(const std::string& label,
                                                                           F fn) {
  using R = std::invoke_result_t<F&, Window&>;
  Window* w = find_locked(label);
  if (!w) return R(fail(no_window_text(label)));
  return fn(*w);
}

}  // namespace vorna::desktop
