// Monitors, sizes and positions: where a window is, its frame and scale, its Moved and Resized
// reports, and the geometry primitives of LoopApp.
#include <algorithm>
#include <utility>

#include "desktop/gtk/impl.h"

namespace vorna::desktop {

using gtk::Window;

namespace {

// GDK measures in application pixels, and the scale turns them into physical ones: a 1920x1080
// geometry at scale 2 is reported as 3840x2160. `index` only serves to name a monitor that has no
// model, as in "monitor 1".
Monitor to_monitor(GdkMonitor* m, int index) {
  Monitor out;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  out.name = model && *model ? model : "monitor " + std::to_string(index);
  out.position = {g.x * s, g.y * s};
  out.size = {g.width * s, g.height * s};
  out.work_position = {wa.x * s, wa.y * s};
  out.work_size = {wa.width * s, wa.height * s};
  out.scale_factor = s;
  return out;
}

// A monitor that is not in the display's list, such as one just unplugged, answers 0.
int monitor_index(GdkMonitor* m) {
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
    if (gdk_display_get_monitor(d, i) == m) return i;
  return 0;
}

// X11 may have no monitor marked as primary; the first one then stands in, and null means that
// there is none at all.
GdkMonitor* primary(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

}  // namespace

// Runs before GTK has taken in the new geometry: the event's own numbers are compared.
void GtkApp::Impl::check_geometry(Window* w, int x, int y, int width, int height) {
  // A hidden window reports nothing, and its numbers are not remembered.
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return;
  // The first geometry seen counts as both a move and a resize, since there is nothing to compare
  // it with.
  bool first = !w->geometry_known;
  bool moved = first || x != w->last_x || y != w->last_y;
  bool resized = first || width != w->last_w || height != w->last_h;
  // Stored before the events fire, so a handler that causes another geometry event is compared
  // with the new numbers and not the old.
  w->last_x = x, w->last_y = y, w->last_w = width, w->last_h = height;
  w->geometry_known = true;
  // The Resized handler may close the window and free `w`. The label is copied beforehand, and
  // afterwards `w` is only compared as a pointer until find() shows that it is still there.
  std::string label = w->label;
  if (resized) fire(w, WindowEventKind::Resized);
  if (moved && find(label) == w) fire(w, WindowEventKind::Moved);
}

int GtkApp::Impl::scale_of(Window* w) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

std::pair<int, int> GtkApp::Impl::position_of(Window* w) {
  // While a window is hidden, the place last asked for by set_window_position or center_window is
  // answered instead of GTK's own.
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window)) && w->parked) return *w->parked;
  int x = 0, y = 0;
  gtk_window_get_position(w->window, &x, &y);
  return {x, y};
}

// Gives the left and top thickness of the frame. It can be measured only while the window is
// mapped, so the last measurement is kept for later; before the first one the answer is 0, 0.
std::pair<int, int> GtkApp::Impl::insets_of(Window* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    // The frame extents are the origin less the window manager's _NET_FRAME_EXTENTS.
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    // With the frame at 100, 100 and the content's origin at 101, 137 the insets are 1 and 37. An
    // origin outside the frame would give negative insets, so the earlier value stays.
    if (x >= frame.x && y >= frame.y) w->insets = std::make_pair(x - frame.x, y - frame.y);
  }
  return w->insets.value_or(std::make_pair(0, 0));
}

GdkMonitor* GtkApp::Impl::monitor_of(Window* w) {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  // A window that is hidden or has no GdkWindow yet is located by its centre: parked at 100, 50
  // with a size of 800x600, it is looked up at 500, 350.
  if (gw && gtk_widget_get_visible(GTK_WIDGET(w->window)))
    return gdk_display_get_monitor_at_window(d, gw);
  auto [x, y] = position_of(w);
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  return gdk_display_get_monitor_at_point(d, x + width / 2, y + height / 2);
}

// ---- GtkApp: sizes, positions and monitors ---------------------------------------------------

PhysicalPosition GtkApp::window_outer_position(Window& w) {
  auto [x, y] = impl_->position_of(&w);
  int s = impl_->scale_of(&w);
  return {x * s, y * s};
}

PhysicalPosition GtkApp::window_inner_position(Window& w) {
  auto [x, y] = impl_->position_of(&w);
  auto [left, top] = impl_->insets_of(&w);
  int s = impl_->scale_of(&w);
  // Position and insets are both in application pixels, so they are added before scaling.
  return {(x + left) * s, (y + top) * s};
}

PhysicalSize GtkApp::window_outer_size(Window& w) {
  int s = impl_->scale_of(&w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  // The frame extents include the window manager's decorations. Before the window is mapped there
  // is no frame to measure, and the size without decorations is answered.
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return {r.width * s, r.height * s};
  }
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  return {width * s, height * s};
}

PhysicalSize GtkApp::window_inner_size(Window& w) {
  int s = impl_->scale_of(&w);
  int width = 0, height = 0;
  // gtk_window_get_size leaves out the window manager's decorations, which makes this the inner
  // size.
  gtk_window_get_size(w.window, &width, &height);
  return {width * s, height * s};
}

double GtkApp::window_scale(Window& w) { return impl_->scale_of(&w); }

void GtkApp::set_window_inner_size(Window& w, LogicalSize size) {
  gtk::set_size(w.window, w.options.resizable, gtk::to_px(size.width), gtk::to_px(size.height));
  gtk::size_stage(&w);
}

void GtkApp::set_window_min_size(Window& w, std::optional<LogicalSize> size) {
  w.min_size = size;
  GdkGeometry geometry{};
  // No size given sets a minimum of 1x1, which lifts an earlier limit.
  geometry.min_width = size ? gtk::to_px(size->width) : 1;
  geometry.min_height = size ? gtk::to_px(size->height) : 1;
  gtk_window_set_geometry_hints(w.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  // Only the side that is too small grows: a 500x700 window given a minimum of 600x400 becomes
  // 600x700. Lifting the minimum leaves the size alone.
  if (size && (width < geometry.min_width || height < geometry.min_height))
    gtk_window_resize(w.window, std::max(width, geometry.min_width),
                      std::max(height, geometry.min_height));
  gtk::size_stage(&w);
}

void GtkApp::set_window_position(Window& w, LogicalPosition position) {
  int x = gtk::to_px(position.x), y = gtk::to_px(position.y);
  // Remembered only while hidden, for position_of to answer; the move itself is asked of GTK in
  // either case.
  if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) w.parked = std::make_pair(x, y);
  gtk_window_move(w.window, x, y);
}

Status GtkApp::center_window(Window& w) {
  // A window not placed yet reads as at the screen's corner: it goes on the primary monitor.
  bool placed = w.parked || gtk_widget_get_visible(GTK_WIDGET(w.window));
  GdkMonitor* m = placed ? impl_->monitor_of(&w) : nullptr;
  // Also reached when GDK finds no monitor for a window that has been placed.
  if (!m) m = primary(gdk_display_get_default());
  if (!m) return fail("no monitor to centre the window " + w.label + " on");
  GdkRectangle wa;
  gdk_monitor_get_workarea(m, &wa);
  int width = 0, height = 0;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  // A mapped window is centred with its frame, an unmapped one by its size without decorations.
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    width = r.width, height = r.height;
  } else {
    gtk_window_get_size(w.window, &width, &height);
  }
  // In a 1920x1053 work area at 0, 27, an 800x600 window goes to 560, 253. One wider than the work
  // area starts left of it, so it overhangs both sides equally.
  int x = wa.x + (wa.width - width) / 2, y = wa.y + (wa.height - height) / 2;
  // Keeps position_of and monitor_of in step with the new place until the window is shown.
  if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) w.parked = std::make_pair(x, y);
  gtk_window_move(w.window, x, y);
  return ok();
}

std::optional<Monitor> GtkApp::window_monitor(Window& w) {
  GdkMonitor* m = impl_->monitor_of(&w);
  if (!m) return std::nullopt;
  return to_monitor(m, monitor_index(m));
}

std::optional<Monitor> GtkApp::primary_monitor_now() {
  GdkMonitor* m = primary(gdk_display_get_default());
  if (!m) return std::nullopt;
  return to_monitor(m, monitor_index(m));
}

// The order is GDK's own, and the index passed on is the one monitor_index finds, so an unnamed
// monitor has the same name here as in window_monitor.
std::vector<Monitor> GtkApp::monitors_now() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
  return out;
}

}  // namespace vorna::desktop
