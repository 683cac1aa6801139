// The in-memory backend's geometry: monitors, scale factors, the frame, sizes and positions, and
// the Moved, Resized and ScaleFactorChanged reports.
#include <algorithm>
#include <cmath>

#include "desktop/memory/internal.h"

namespace vorna::desktop {

using namespace memory_impl;

namespace {

// The monitor holding the rectangle's centre, else the one it overlaps most, else none.
std::optional<size_t> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition p,
                                 PhysicalSize s) {
  // inside() leaves out the right and bottom edges, so a centre on a shared border belongs to one
  // monitor only: with monitors at x 0 and x 1920, both 1920 wide, a centre at 1920 is on the
  // second.
  long long cx = p.x + s.width / 2, cy = p.y + s.height / 2;
  for (size_t i = 0; i < monitors.size(); ++i)
    if (inside(monitors[i], cx, cy)) return i;
  std::optional<size_t> best;
  // Starting at zero with a strict comparison means that merely touching a monitor is no overlap,
  // and that of two equal overlaps the earlier monitor wins.
  long long best_area = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // The smaller right edge minus the larger left edge: a window from 1900 to 2100 on a monitor
    // from 0 to 1920 overlaps by 1920 - 1900 = 20. The result is negative when they are apart.
    long long w = std::min<long long>(p.x + s.width, m.position.x + m.size.width) -
                  std::max<long long>(p.x, m.position.x);
    long long h = std::min<long long>(p.y + s.height, m.position.y + m.size.height) -
                  std::max<long long>(p.y, m.position.y);
    // Both sides are tested because two negative ones would multiply to a positive area.
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  return best;
}

}  // namespace

// ---- helpers under mu_ -----------------------------------------------------------------------

PhysicalSize MemoryApp::frame_size_locked(const Window& w) const {
  // The default insets add 2 to the width and 31 to the height; a full-screen window has no frame.
  if (!w.options.decorations || w.fullscreen) return {0, 0};
  return {options_.frame.left + options_.frame.right, options_.frame.top + options_.frame.bottom};
}

std::optional<size_t> MemoryApp::monitor_of_locked(const Window& w) const {
  // Works from the stored normal geometry, not the effective one: the effective_ helpers call this
  // method, so using them here would recurse. The frame depends on the decorations alone, so
  // entering full screen does not change which monitor is found.
  PhysicalSize frame = w.options.decorations
                           ? PhysicalSize{options_.frame.left + options_.frame.right,
                                          options_.frame.top + options_.frame.bottom}
                           : PhysicalSize{0, 0};
  return monitor_at(monitors_, w.position,
                    {w.inner.width + frame.width, w.inner.height + frame.height});
}

double MemoryApp::scale_locked(const Window& w) const {
  // A window off every monitor takes the primary one's scale. Indexing with primary_ needs no
  // range check, as set_monitors() keeps it valid whenever the list is not empty.
  if (auto m = monitor_of_locked(w)) return monitors_[*m].scale_factor;
  if (!monitors_.empty()) return monitors_[primary_].scale_factor;
  return 1.0;
}

PhysicalPosition MemoryApp::effective_position_locked(const Window& w) const {
  // Both flags can be set at once, and full screen then wins. With no monitor under the window,
  // the normal position stands.
  if (w.fullscreen || w.maximized) {
    if (auto m = monitor_of_locked(w))
      return w.fullscreen ? monitors_[*m].position : monitors_[*m].work_position;
  }
  return w.position;
}

PhysicalSize MemoryApp::effective_inner_locked(const Window& w) const {
  if (w.fullscreen || w.maximized) {
    if (auto m = monitor_of_locked(w)) {
      if (w.fullscreen) return monitors_[*m].size;
      PhysicalSize frame = frame_size_locked(w);
      // The work area must hold the frame too: 1920x1040 with the default insets leaves an inner
      // size of 1918x1009.
      return {monitors_[*m].work_size.width - frame.width,
              monitors_[*m].work_size.height - frame.height};
    }
  }
  return w.inner;
}

PhysicalSize MemoryApp::min_physical_locked(const Window& w) const {
  // Zero stands for no minimum, so callers can apply std::max without a special case. Otherwise
  // the logical minimum is scaled: 1300x880 at 1.5 gives 1950x1320.
  if (!w.min_inner) return {0, 0};
  double scale = scale_locked(w);
  return {to_px(w.min_inner->width * scale), to_px(w.min_inner->height * scale)};
}

MemoryApp::Geometry MemoryApp::geometry_locked(const Window& w) const {
  return {effective_position_locked(w), effective_inner_locked(w), scale_locked(w)};
}

void MemoryApp::report_geometry_locked(Window& w, bool force_resized) {
  // Only a window on screen reports; a hidden one reports what changed when it is shown again.
  if (!w.visible) return;
  Geometry now = geometry_locked(w);
  // The first report posts Resized and Moved whatever the values are, but no ScaleFactorChanged,
  // as there is no earlier scale to compare with. Later ones post only what differs from the last
  // report, except that force_resized posts Resized anyway.
  bool first = !w.reported;
  if (first || now.size != w.reported->size || force_resized)
    post_event_locked(w.label, {WindowEventKind::Resized});
  if (first || now.position != w.reported->position)
    post_event_locked(w.label, {WindowEventKind::Moved});
  if (!first && now.scale != w.reported->scale)
    post_event_locked(w.label, {WindowEventKind::ScaleFactorChanged});
  w.reported = now;
}

// ---- sizes and positions ---------------------------------------------------------------------

PhysicalPosition MemoryApp::window_outer_position(Window& w) {
  MutexLock lock(mu_);
  return effective_position_locked(w);
}

PhysicalPosition MemoryApp::window_inner_position(Window& w) {
  MutexLock lock(mu_);
  PhysicalPosition p = effective_position_locked(w);
  // Before the frame is there, or without one, inner and outer position are the same.
  if (!w.framed || frame_size_locked(w) == PhysicalSize{0, 0}) return p;
  return PhysicalPosition{p.x + options_.frame.left, p.y + options_.frame.top};
}

PhysicalSize MemoryApp::window_outer_size(Window& w) {
  MutexLock lock(mu_);
  // For a maximised window the frame was taken off the inner size, so adding it back gives exactly
  // the work area.
  PhysicalSize inner = effective_inner_locked(w), frame = frame_size_locked(w);
  return PhysicalSize{inner.width + frame.width, inner.height + frame.height};
}

PhysicalSize MemoryApp::window_inner_size(Window& w) {
  MutexLock lock(mu_);
  return effective_inner_locked(w);
}

double MemoryApp::window_scale(Window& w) {
  MutexLock lock(mu_);
  return scale_locked(w);
}

void MemoryApp::set_window_inner_size(Window& w, LogicalSize size) {
  MutexLock lock(mu_);
  // Scale and minimum are both read before w.inner changes, because the size helps decide which
  // monitor the window is on. A request below the minimum is raised to it. Only the normal size is
  // set, so a maximised window keeps filling its monitor.
  double scale = scale_locked(w);
  PhysicalSize min = min_physical_locked(w);
  w.inner = {std::max(to_px(size.width * scale), min.width),
             std::max(to_px(size.height * scale), min.height)};
  report_geometry_locked(w);
}

void MemoryApp::set_window_min_size(Window& w, std::optional<LogicalSize> size) {
  MutexLock lock(mu_);
  // Stored first, since min_physical_locked() reads it. Clearing the minimum yields 0x0 and leaves
  // the size alone.
  w.min_inner = size;
  // A window below its new minimum grows to it.
  PhysicalSize min = min_physical_locked(w);
  w.inner = {std::max(w.inner.width, min.width), std::max(w.inner.height, min.height)};
  report_geometry_locked(w);
}

void MemoryApp::set_window_position(Window& w, LogicalPosition position) {
  MutexLock lock(mu_);
  // This is the scale of the monitor the window is on before the move, not of the one it lands on:
  // at scale 2, position 10,20 becomes 20,40.
  double scale = scale_locked(w);
  w.position = {to_px(position.x * scale), to_px(position.y * scale)};
  report_geometry_locked(w);
}

Status MemoryApp::center_window(Window& w) {
  MutexLock lock(mu_);
  std::optional<size_t> m = monitor_of_locked(w);
  // Unlike window_monitor(), this falls back to the primary monitor, which brings back a window
  // that is off every screen. With no monitors the call succeeds and moves nothing.
  if (!m && !monitors_.empty()) m = primary_;
  if (!m) return ok();
  const Monitor& mon = monitors_[*m];
  PhysicalSize frame = w.options.decorations
                           ? PhysicalSize{options_.frame.left + options_.frame.right,
                                          options_.frame.top + options_.frame.bottom}
                           : PhysicalSize{0, 0};
  // Centres the window with its frame in the work area. An 800x600 window with the default frame
  // in 1920x1040 gets x = (1920 - 802) / 2 = 559 and y = (1040 - 631) / 2 = 204, rounded down.
  w.position = {mon.work_position.x + (mon.work_size.width - w.inner.width - frame.width) / 2,
                mon.work_position.y + (mon.work_size.height - w.inner.height - frame.height) / 2};
  report_geometry_locked(w);
  return ok();
}

std::optional<Monitor> MemoryApp::window_monitor(Window& w) {
  MutexLock lock(mu_);
  if (auto m = monitor_of_locked(w)) return monitors_[*m];
  return std::nullopt;
}

std::optional<Monitor> MemoryApp::primary_monitor_now() {
  MutexLock lock(mu_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_[primary_];
}

std::vector<Monitor> MemoryApp::monitors_now() {
  MutexLock lock(mu_);
  return monitors_;
}

void MemoryApp::set_monitors(std::vector<Monitor> monitors, size_t primary) {
  (void)simulate([this, monitors = std::move(monitors), primary]() -> Status {
    MutexLock lock(mu_);
    monitors_ = monitors;
    // An index out of range falls back to the first monitor. Both fields must be set before the
    // reports below, which compute each window's geometry and scale from them.
    primary_ = primary < monitors_.size() ? primary : 0;
    for (auto& w : windows_) report_geometry_locked(*w);
    return ok();
  });
}

}  // namespace vorna::desktop
