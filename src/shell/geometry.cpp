#include "shell/geometry.h"

#include <algorithm>
#include <optional>

#include "shell/context.h"

namespace vorna::shell {
namespace {

// Both rectangles in physical pixels.
bool overlaps(int x, int y, int w, int h, const desktop::Monitor& m) {
  // Strict comparisons: rectangles that only share an edge do not overlap. A window at x = 1920
  // does not touch a monitor spanning 0 to 1920.
  return x < m.position.x + m.size.width && m.position.x < x + w &&
         y < m.position.y + m.size.height && m.position.y < y + h;
}

void place(Context& ctx, const std::string& label, desktop::LogicalSize size,
           desktop::LogicalPosition pos) {
  (void)ctx.app.set_inner_size(label, size);
  (void)ctx.app.set_position(label, pos);
  (void)ctx.app.set_inner_size(label, size);  // takes effect at the target monitor's scale
}

}  // namespace

void save_geometry(Context& ctx) { (void)ctx.app.save_window_state(); }

void fit_to_work_area(Context& ctx, const std::string& label, double min_width, double min_height) {
  auto monitor = ctx.app.current_monitor(label);
  if (!monitor || !*monitor) return;
  const desktop::Monitor& m = **monitor;
  double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  // A 1920-pixel work area at scale 1.5 is 1280 logical pixels, so a minimum of 1400 is lowered to
  // 1280. The minimum is lowered before the resize because it could otherwise hold the window
  // above the work area.
  double work_w = m.work_size.width / scale, work_h = m.work_size.height / scale;
  (void)ctx.app.set_min_inner_size(
      label, desktop::LogicalSize{std::min(min_width, work_w), std::min(min_height, work_h)});
  auto inner = ctx.app.inner_size(label);
  if (!inner) return;
  double w = inner->width / scale, h = inner->height / scale;
  if (w > work_w || h > work_h) {
    (void)ctx.app.set_inner_size(label, {std::min(w, work_w), std::min(h, work_h)});
    (void)ctx.app.center(label);
  }
}

std::optional<desktop::LogicalPosition> centred_on_primary(Context& ctx,
                                                           desktop::LogicalSize size) {
  auto primary = ctx.app.primary_monitor();
  if (!primary || !*primary) return std::nullopt;
  const desktop::Monitor& m = **primary;
  double ms = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return desktop::LogicalPosition{
      std::max(m.work_size.width / ms - size.width, 0.0) * 0.5 + m.work_position.x / ms,
      std::max(m.work_size.height / ms - size.height, 0.0) * 0.5 + m.work_position.y / ms};
}

void keep_on_screen(Context& ctx, const std::string& label, double fallback_width,
                    double fallback_height) {
  auto pos = ctx.app.outer_position(label);
  auto size = ctx.app.outer_size(label);
  auto monitors = ctx.app.available_monitors();
  if (!pos || !size || !monitors) return;
  const int x = pos->x, y = pos->y, w = size->width, h = size->height;

  const desktop::Monitor* target = nullptr;
  for (const auto& m : *monitors) {
    if (!overlaps(x, y, w, h, m)) continue;
    if (w <= m.size.width && h <= m.size.height) return;  // fine where it is
    // The first monitor touched is too small; it is kept as the place for the fallback size.
    target = &m;
    break;
  }
  double scale = ctx.app.scale_factor(label).value_or(1.0);
  if (scale <= 0) scale = 1.0;
  // Second pass, in physical pixels throughout: the first monitor that can hold the window and
  // that the window touches takes it unchanged.
  for (const auto& m : *monitors) {
    if (m.size.width >= w && m.size.height >= h && overlaps(x, y, w, h, m)) {
      double ms = m.scale_factor > 0 ? m.scale_factor : 1.0;
      auto inner = ctx.app.inner_size(label);
      // place() sets the inner size, so the inner reading is preferred; the outer size stands in
      // when it fails.
      double iw = inner ? inner->width : w, ih = inner ? inner->height : h;
      place(ctx, label, {iw / ms, ih / ms}, {x / ms, y / ms});
      return;
    }
  }
  std::optional<desktop::Monitor> chosen;
  if (target) {
    chosen = *target;
  } else if (auto primary = ctx.app.primary_monitor(); primary && *primary) {
    chosen = **primary;
  }
  if (!chosen) {
    (void)ctx.app.center(label);
    return;
  }
  const auto& m = *chosen;
  double ms = m.scale_factor > 0 ? m.scale_factor : 1.0;
  // Centres on the monitor's full area: 2560 pixels wide at x = 1920 and scale 2, with a fallback
  // of 1000, gives (1280 - 1000) * 0.5 + 960 = 1100. The floor of 0 puts an oversized window at
  // the monitor's left or top edge instead of beyond it.
  double nx = std::max(m.size.width / ms - fallback_width, 0.0) * 0.5 + m.position.x / ms;
  double ny = std::max(m.size.height / ms - fallback_height, 0.0) * 0.5 + m.position.y / ms;
  place(ctx, label, {fallback_width, fallback_height}, {nx, ny});
}

}  // namespace vorna::shell
