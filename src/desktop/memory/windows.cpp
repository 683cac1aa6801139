// The in-memory backend's windows: create, show, hide, focus, minimise, maximise, close and
// destroy, window events, the window queries and the window-state store.
#include <memory>

#include "desktop/memory/internal.h"
#include "desktop/protocol.h"
#include "desktop/window_state.h"

namespace vorna::desktop {

using namespace memory_impl;

// ---- helpers under mu_ -----------------------------------------------------------------------

MemoryApp::Window* MemoryApp::find_locked(const std::string& label) const {
  // Caller holds mu_. windows_ owns its windows through unique_ptr, so the pointer stays good when
  // the vector grows, but not after the window is removed.
  for (const auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

// Queues the event instead of firing it, because the caller holds mu_ and a handler may call back
// into methods that lock it. Label and event are captured by value, so the event can still be
// delivered after the window is gone. The lambda is mutable since fire_window_event takes an event
// it may change.
void MemoryApp::post_event_locked(const std::string& label, WindowEvent event) {
  enqueue_locked([this, label, event]() mutable { fire_window_event(label, event); });
}

// Focus passes in a fixed order: the old holder's loss is queued before the new holder's gain.
// Moving from "a" to "b" queues false for "a", then true for "b"; moving to nullopt queues the
// loss alone, and a repeat of the current focus queues nothing.
void MemoryApp::move_focus_locked(const std::optional<std::string>& label) {
  if (focused_ == label) return;
  if (focused_) post_event_locked(*focused_, {WindowEventKind::Focused, false});
  focused_ = label;
  if (label) post_event_locked(*label, {WindowEventKind::Focused, true});
}

// Erasing destroys the Window, and label is read again afterwards, so callers must pass a string
// that is not the window's own member.
void MemoryApp::remove_window_locked(const std::string& label) {
  std::erase_if(windows_, [&](const auto& w) { return w->label == label; });
  if (focused_ == label) focused_.reset();  // the window is gone: it reports nothing more
}

void MemoryApp::show_locked(Window& w) {
  if (w.visible) return;
  w.visible = true;
  w.framed = true;
  report_geometry_locked(w);
  // Focus on map, as GTK sets it from options.focus, holds for every mapping: the window manager
  // focuses a window shown again just as at its first show.
  if (w.options.focus && !w.minimized) move_focus_locked(w.label);
}

void MemoryApp::minimize_locked(Window& w) {
  // Cleared before the early return below: a window on its way back still counts as minimised, and
  // this is what cancels its queued restore.
  w.restoring = w.focus_when_restored = false;
  if (w.minimized) return;
  w.minimized = true;
  if (focused_ == w.label) move_focus_locked(std::nullopt);
  if (w.visible) post_event_locked(w.label, {WindowEventKind::Resized});
}

// Gives no focus itself and wipes focus_when_restored, so a caller that needs that flag must read
// it first.
void MemoryApp::unminimize_locked(Window& w) {
  w.restoring = w.focus_when_restored = false;
  if (!w.minimized) return;
  w.minimized = false;
  if (w.visible) post_event_locked(w.label, {WindowEventKind::Resized});
}

// Both events are fired without mu_, so handlers can call methods that lock it. The removal lies
// between them: a handler of Destroyed no longer finds the window, and a handler of CloseRequested
// can keep it by setting prevent_close.
void MemoryApp::close_now(const std::string& label) {
  WindowEvent event{WindowEventKind::CloseRequested};
  fire_window_event(label, event);
  if (event.prevent_close) return;
  {
    MutexLock lock(mu_);
    if (!find_locked(label)) return;  // the handler destroyed it itself
    remove_window_locked(label);
  }
  WindowEvent destroyed{WindowEventKind::Destroyed};
  fire_window_event(label, destroyed);
}

WindowInfo MemoryApp::info_locked(const Window& w) const {
  WindowInfo info;
  info.label = w.label;
  info.options = w.options;
  info.visible = w.visible;
  info.minimized = w.minimized;
  info.maximized = w.maximized;
  info.fullscreen = w.fullscreen;
  info.focused = focused_ == w.label;
  info.outer_position = effective_position_locked(w);
  info.inner_size = effective_inner_locked(w);
  // The outer size is the inner size plus the whole frame: an inner width of 800 with a frame
  // width of 10 gives 810.
  PhysicalSize frame = frame_size_locked(w);
  info.outer_size = {info.inner_size.width + frame.width, info.inner_size.height + frame.height};
  info.min_inner_size = w.min_inner;
  info.scale_factor = scale_locked(w);
  if (auto m = monitor_of_locked(w)) info.monitor = monitors_[*m].name;
  info.title = w.title;
  info.theme = w.theme;
  info.url = w.url;
  info.page_title = w.page_title;
  info.page_finished = w.page_finished;
  info.webview_visible = w.webview_visible;
  info.transparent = w.options.transparent;
  info.reloads = w.reloads;
  info.web_process = w.web_process;
  return info;
}

// ---- windows ---------------------------------------------------------------------------------

void MemoryApp::hold_creation(const std::string& label) {
  MutexLock lock(hold_mu_);
  // Holding a label again replaces its entry with a fresh one, so taken starts as false once more.
  holds_[label] = {};
}

bool MemoryApp::creation_waiting(const std::string& label) const {
  MutexLock lock(hold_mu_);
  auto it = holds_.find(label);
  return it != holds_.end() && it->second.taken;
}

void MemoryApp::release_creation(const std::string& label) {
  MutexLock lock(hold_mu_);
  // The entry's absence is what the waiting thread tests for, so it must be erased before the
  // notification. A label that was not held is no error.
  holds_.erase(label);
  hold_cv_.notify_all();
}

void MemoryApp::wait_if_held(const std::string& label) {
  // The loop thread is never held, since blocking it would stop the event loop.
  if (on_loop_thread()) return;
  MutexLock lock(hold_mu_);
  auto it = holds_.find(label);
  // Only the first creation to arrive takes the hold; a second one for the same label passes
  // straight through.
  if (it == holds_.end() || it->second.taken) return;
  it->second.taken = true;
  // The predicate looks the label up afresh, because release_creation erases the entry and leaves
  // the iterator above invalid. Setting holds_stopped_ ends the wait too.
  lock.wait(hold_cv_,
            [&]() REQUIRES(hold_mu_) { return holds_stopped_ || !holds_.contains(label); });
}

void MemoryApp::creating(const std::string& label) { wait_if_held(label); }

// Works in three steps: build and store the window under mu_, restore saved geometry with mu_
// released, then lock again to show it. The store is handed the app itself, so it must be free to
// call methods that take mu_.
Status MemoryApp::open_window(const WindowOptions& options) {
  const std::string label = options.label;
  {
    MutexLock lock(mu_);
    const LogicalSize& size = options.inner_size;
    auto w = std::make_unique<Window>();
    w->label = label;
    w->options = options;
    w->title = options.title;
    w->url = options.url;
    w->min_inner = options.min_inner_size;
    // The scale of the monitor the window opens on: the one under its position, else the
    // primary.
    double scale = monitors_.empty() ? 1.0 : monitors_[primary_].scale_factor;
    if (options.position) {
      for (const auto& m : monitors_) {
        // The position is logical, so it is tried at each monitor's own scale: x = 1000 is tested
        // as pixel 2000 on a monitor of scale 2. The first monitor that contains the point wins.
        if (inside(m, to_px(options.position->x * m.scale_factor),
                   to_px(options.position->y * m.scale_factor))) {
          scale = m.scale_factor;
          break;
        }
      }
    }
    w->inner = {to_px(size.width * scale), to_px(size.height * scale)};
    // The minimum is applied to each side separately, in pixels: at scale 2 a width of 500 with a
    // minimum of 640 becomes 1280, not 1000.
    if (w->min_inner) {
      w->inner.width = std::max(w->inner.width, to_px(w->min_inner->width * scale));
      w->inner.height = std::max(w->inner.height, to_px(w->min_inner->height * scale));
    }
    if (options.position) {
      w->position = {to_px(options.position->x * scale), to_px(options.position->y * scale)};
    } else if (!monitors_.empty()) {
      // Centres the window, frame included, in the primary work area: a work area at x = 100, 1000
      // wide, with an inner width of 780 and a frame of 20 gives x = 200. With no monitors the
      // position keeps its initial value.
      const Monitor& m = monitors_[primary_];
      PhysicalSize frame = frame_size_locked(*w);
      w->position = {m.work_position.x + (m.work_size.width - w->inner.width - frame.width) / 2,
                     m.work_position.y + (m.work_size.height - w->inner.height - frame.height) / 2};
    }
    windows_.push_back(std::move(w));
  }
  // Saved geometry goes in before the window is first shown.
  if (store_) store_->restore(*this, label, options.decorations);
  MutexLock lock(mu_);
  // Looked up again because the lock was released in between and the window may have been removed.
  Window* w = find_locked(label);
  if (w && options.visible) {
    journal_locked("show " + label);
    show_locked(*w);
  }
  return ok();
}

MemoryApp::Window* MemoryApp::find_window(const std::string& label) {
  MutexLock lock(mu_);
  return find_locked(label);
}

// Opening appends and removal keeps the order, so the labels come oldest window first.
std::vector<std::string> MemoryApp::labels_in_order() {
  MutexLock lock(mu_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label);
  return labels;
}

Status MemoryApp::show_window(Window& w) {
  MutexLock lock(mu_);
  show_locked(w);
  return ok();
}

Status MemoryApp::hide_window(Window& w) {
  MutexLock lock(mu_);
  if (!w.visible) return ok();
  w.visible = false;  // the position stays as it was
  // Nobody inherits the focus of a hidden window; focused_ stays empty until a window takes it.
  if (focused_ == w.label) move_focus_locked(std::nullopt);
  return ok();
}

Status MemoryApp::focus_window(Window& w) {
  MutexLock lock(mu_);
  // A window that is not on screen cannot take the keyboard focus; one coming back from the task
  // bar takes it once it is back.
  if (w.visible && w.restoring) w.focus_when_restored = true;
  if (w.visible && !w.minimized) move_focus_locked(w.label);
  return ok();
}

void MemoryApp::request_close(Window& w) {
  const std::string label = w.label;  // the window goes while it closes
  close_now(label);
}

// Skips CloseRequested, so no handler can prevent this. The label is copied first because the
// removal destroys w.
void MemoryApp::destroy_window(Window& w) {
  const std::string label = w.label;
  {
    MutexLock lock(mu_);
    remove_window_locked(label);
  }
  WindowEvent destroyed{WindowEventKind::Destroyed};
  fire_window_event(label, destroyed);
}

void MemoryApp::minimize_window(Window& w) {
  MutexLock lock(mu_);
  minimize_locked(w);
}

void MemoryApp::unminimize_window(Window& w) {
  MutexLock lock(mu_);
  // A restore already under way is not queued twice. Until the queued step runs, window_minimized
  // still answers true.
  if (!w.minimized || w.restoring) return;
  w.restoring = true;
  // Captures the label, not w, since the window may be gone by then. If a minimise and another
  // unminimise come in between, two steps are queued: the first restores the window and the second
  // finds restoring cleared and returns.
  enqueue_locked([this, label = w.label] {
    MutexLock inner(mu_);
    Window* back = find_locked(label);
    if (!back || !back->restoring) return;  // minimised again or gone meanwhile
    // Read before unminimize_locked clears the flag. A window hidden meanwhile is restored but
    // gets no focus.
    bool focus = back->focus_when_restored && back->visible;
    unminimize_locked(*back);
    if (focus) move_focus_locked(label);
  });
}

void MemoryApp::toggle_maximize_window(Window& w) {
  MutexLock lock(mu_);
  w.maximized = !w.maximized;
  report_geometry_locked(w, true);
}

void MemoryApp::set_window_fullscreen(Window& w, bool fullscreen) {
  MutexLock lock(mu_);
  if (w.fullscreen == fullscreen) return;
  w.fullscreen = fullscreen;
  report_geometry_locked(w, true);
}

bool MemoryApp::window_visible(Window& w) {
  MutexLock lock(mu_);
  return w.visible;
}

bool MemoryApp::window_minimized(Window& w) {
  MutexLock lock(mu_);
  return w.minimized;
}

bool MemoryApp::window_maximized(Window& w) {
  MutexLock lock(mu_);
  return w.maximized;
}

bool MemoryApp::window_fullscreen(Window& w) {
  MutexLock lock(mu_);
  return w.fullscreen;
}

void MemoryApp::set_window_title(Window& w, const std::string& title) {
  MutexLock lock(mu_);
  w.title = title;
}

std::string MemoryApp::window_title(Window& w) {
  MutexLock lock(mu_);
  return w.title;
}

void MemoryApp::set_window_theme(Window& w, Theme theme) {
  const std::string label = w.label;
  {
    MutexLock lock(mu_);
    if (w.theme == theme) return;
    w.theme = theme;
  }
  // Fired directly and after mu_ is released, unlike the focus and resize events, which are
  // queued. Setting the theme it already has fires nothing.
  WindowEvent changed{WindowEventKind::ThemeChanged};
  fire_window_event(label, changed);
}

Status MemoryApp::save_window_state() {
  return run({"save_window_state", {}, {}}, [this]() -> Status {
    if (!store_) return ok();
    return store_->save(*this);
  });
}

// ---- recordings ------------------------------------------------------------------------------

std::optional<WindowInfo> MemoryApp::window(const std::string& label) const {
  MutexLock lock(mu_);
  if (const Window* w = find_locked(label)) return info_locked(*w);
  return std::nullopt;
}

std::vector<WindowInfo> MemoryApp::windows() const {
  // One lock spans the whole copy, so all entries describe the same moment.
  MutexLock lock(mu_);
  std::vector<WindowInfo> out;
  for (const auto& w : windows_) out.push_back(info_locked(*w));
  return out;
}

std::optional<std::string> MemoryApp::focused_window() const {
  MutexLock lock(mu_);
  return focused_;
}

}  // namespace vorna::desktop
