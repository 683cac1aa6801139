// The in-memory backend's windows: create, show, hide, focus, minimise, maximise, close and
// destroy, window events, the window queries and the window-state store.
#include <memory>

#include "desktop/memory/internal.h"
#include "desktop/protocol.h"
#include "desktop/window_state.h"

namespace vorna::desktop {

using namespace memory_impl;

namespace {

std::string theme_name(Theme t) {
  switch (t) {
    case Theme::Light:
      return "light";
    case Theme::Dark:
      return "dark";
    case Theme::System:
      return "system";
  }
  return "system";
}

}  // namespace

void MemoryApp::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_event_handler_ =
      handler ? std::make_shared<WindowEventHandler>(std::move(handler)) : nullptr;
}

void MemoryApp::fire_window_event(const std::string& label, WindowEvent& event) {
  std::shared_ptr<WindowEventHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  if (handler) guarded(*protocol_, "the window-event handler", [&] { (*handler)(label, event); });
}

// ---- helpers under mu_ -----------------------------------------------------------------------

MemoryApp::Window* MemoryApp::find_locked(const std::string& label) const {
  for (const auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

void MemoryApp::post_event_locked(const std::string& label, WindowEvent event) {
  enqueue_locked([this, label, event]() mutable { fire_window_event(label, event); });
}

void MemoryApp::move_focus_locked(const std::optional<std::string>& label) {
  if (focused_ == label) return;
  if (focused_) post_event_locked(*focused_, {WindowEventKind::Focused, false});
  focused_ = label;
  if (label) post_event_locked(*label, {WindowEventKind::Focused, true});
}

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
  w.restoring = w.focus_when_restored = false;
  if (w.minimized) return;
  w.minimized = true;
  if (focused_ == w.label) move_focus_locked(std::nullopt);
  if (w.visible) post_event_locked(w.label, {WindowEventKind::Resized});
}

void MemoryApp::unminimize_locked(Window& w) {
  w.restoring = w.focus_when_restored = false;
  if (!w.minimized) return;
  w.minimized = false;
  if (w.visible) post_event_locked(w.label, {WindowEventKind::Resized});
}

void MemoryApp::close_now(const std::string& label) {
  WindowEvent event{WindowEventKind::CloseRequested};
  fire_window_event(label, event);
  if (event.prevent_close) return;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(hold_mu_);
  holds_[label] = {};
}

bool MemoryApp::creation_waiting(const std::string& label) const {
  std::lock_guard lock(hold_mu_);
  auto it = holds_.find(label);
  return it != holds_.end() && it->second.taken;
}

void MemoryApp::release_creation(const std::string& label) {
  std::lock_guard lock(hold_mu_);
  holds_.erase(label);
  hold_cv_.notify_all();
}

void MemoryApp::wait_if_held(const std::string& label) {
  if (on_loop_thread()) return;
  std::unique_lock lock(hold_mu_);
  auto it = holds_.find(label);
  if (it == holds_.end() || it->second.taken) return;
  it->second.taken = true;
  hold_cv_.wait(lock, [&] { return holds_stopped_ || !holds_.contains(label); });
}

Status MemoryApp::create_window(const WindowOptions& options) {
  const std::string label = options.label;
  wait_if_held(label);
  return change("create_window", label, "create " + label, [this, options, label]() -> Status {
    {
      std::lock_guard lock(mu_);
      if (find_locked(label)) return fail("a window labelled " + label + " already exists");
      if (Status valid = validate(options); !valid) return valid;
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
          if (inside(m, to_px(options.position->x * m.scale_factor),
                     to_px(options.position->y * m.scale_factor))) {
            scale = m.scale_factor;
            break;
          }
        }
      }
      w->inner = {to_px(size.width * scale), to_px(size.height * scale)};
      if (w->min_inner) {
        w->inner.width = std::max(w->inner.width, to_px(w->min_inner->width * scale));
        w->inner.height = std::max(w->inner.height, to_px(w->min_inner->height * scale));
      }
      if (options.position) {
        w->position = {to_px(options.position->x * scale), to_px(options.position->y * scale)};
      } else if (!monitors_.empty()) {
        const Monitor& m = monitors_[primary_];
        PhysicalSize frame = frame_size_locked(*w);
        w->position = {
            m.work_position.x + (m.work_size.width - w->inner.width - frame.width) / 2,
            m.work_position.y + (m.work_size.height - w->inner.height - frame.height) / 2};
      }
      windows_.push_back(std::move(w));
    }
    // Saved geometry goes in before the window is first shown.
    if (store_) store_->restore(*this, label, options.decorations);
    std::lock_guard lock(mu_);
    Window* w = find_locked(label);
    if (w && options.visible) {
      journal_locked("show " + label);
      show_locked(*w);
    }
    return ok();
  });
}

bool MemoryApp::has_window(const std::string& label) {
  return call([this, label] {
    std::lock_guard lock(mu_);
    return find_locked(label) != nullptr;
  });
}

std::vector<std::string> MemoryApp::window_labels() {
  return call([this] {
    std::lock_guard lock(mu_);
    std::vector<std::string> labels;
    for (const auto& w : windows_) labels.push_back(w->label);
    return labels;
  });
}

Status MemoryApp::show(const std::string& label) {
  return change("show", label, "show " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      show_locked(w);
      return ok();
    });
  });
}

Status MemoryApp::hide(const std::string& label) {
  return change("hide", label, "hide " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      if (!w.visible) return ok();
      w.visible = false;  // the position stays as it was
      if (focused_ == label) move_focus_locked(std::nullopt);
      return ok();
    });
  });
}

Status MemoryApp::set_focus(const std::string& label) {
  return change("set_focus", label, "focus " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      // A window that is not on screen cannot take the keyboard focus; one coming back from the
      // task bar takes it once it is back.
      if (w.visible && w.restoring) w.focus_when_restored = true;
      if (w.visible && !w.minimized) move_focus_locked(label);
      return ok();
    });
  });
}

Status MemoryApp::close(const std::string& label) {
  return change("close", label, "close " + label, [this, label]() -> Status {
    {
      std::lock_guard lock(mu_);
      Status found = with_window_locked(label, [](Window&) { return ok(); });
      if (!found) return found;
    }
    close_now(label);
    return ok();
  });
}

Status MemoryApp::destroy(const std::string& label) {
  return change("destroy", label, "destroy " + label, [this, label]() -> Status {
    {
      std::lock_guard lock(mu_);
      Status found = with_window_locked(label, [&](Window&) {
        remove_window_locked(label);
        return ok();
      });
      if (!found) return found;
    }
    WindowEvent destroyed{WindowEventKind::Destroyed};
    fire_window_event(label, destroyed);
    return ok();
  });
}

Status MemoryApp::minimize(const std::string& label) {
  return change("minimize", label, "minimize " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      minimize_locked(w);
      return ok();
    });
  });
}

Status MemoryApp::unminimize(const std::string& label) {
  return change("unminimize", label, "unminimize " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      if (!w.minimized || w.restoring) return ok();
      w.restoring = true;
      enqueue_locked([this, label] {
        std::lock_guard inner(mu_);
        Window* back = find_locked(label);
        if (!back || !back->restoring) return;  // minimised again or gone meanwhile
        bool focus = back->focus_when_restored && back->visible;
        unminimize_locked(*back);
        if (focus) move_focus_locked(label);
      });
      return ok();
    });
  });
}

Status MemoryApp::toggle_maximize(const std::string& label) {
  return change("toggle_maximize", label, "toggle_maximize " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      w.maximized = !w.maximized;
      report_geometry_locked(w, true);
      return ok();
    });
  });
}

Status MemoryApp::set_fullscreen(const std::string& label, bool fullscreen) {
  return change("set_fullscreen", label, "fullscreen " + label + (fullscreen ? " true" : " false"),
                [this, label, fullscreen]() -> Status {
                  std::lock_guard lock(mu_);
                  return with_window_locked(label, [&](Window& w) -> Status {
                    if (w.fullscreen == fullscreen) return ok();
                    w.fullscreen = fullscreen;
                    report_geometry_locked(w, true);
                    return ok();
                  });
                });
}

Status MemoryApp::start_dragging(const std::string& label) {
  return change("start_dragging", label, "drag " + label, [this, label]() -> Status {
    std::lock_guard lock(mu_);
    return with_window_locked(label, [&](Window& w) -> Status {
      if (!w.visible) return fail("the window " + label + " is not visible");
      return ok();
    });
  });
}

Result<bool> MemoryApp::is_visible(const std::string& label) {
  return query<bool>("is_visible", label, [](const Window& w) { return w.visible; });
}

Result<bool> MemoryApp::is_minimized(const std::string& label) {
  return query<bool>("is_minimized", label, [](const Window& w) { return w.minimized; });
}

Result<bool> MemoryApp::is_maximized(const std::string& label) {
  return query<bool>("is_maximized", label, [](const Window& w) { return w.maximized; });
}

Result<bool> MemoryApp::is_fullscreen(const std::string& label) {
  return query<bool>("is_fullscreen", label, [](const Window& w) { return w.fullscreen; });
}

Status MemoryApp::set_title(const std::string& label, const std::string& title) {
  return change("set_title", label, "title " + label + " " + title,
                [this, label, title]() -> Status {
                  std::lock_guard lock(mu_);
                  return with_window_locked(label, [&](Window& w) -> Status {
                    w.title = title;
                    return ok();
                  });
                });
}

Result<std::string> MemoryApp::title(const std::string& label) {
  return query<std::string>("title", label, [](const Window& w) { return w.title; });
}

Status MemoryApp::set_theme(const std::string& label, Theme theme) {
  return change("set_theme", label, "theme " + label + " " + theme_name(theme),
                [this, label, theme]() -> Status {
                  bool differs = false;
                  {
                    std::lock_guard lock(mu_);
                    Status found = with_window_locked(label, [&](Window& w) {
                      differs = w.theme != theme;
                      w.theme = theme;
                      return ok();
                    });
                    if (!found) return found;
                  }
                  if (!differs) return ok();
                  WindowEvent changed{WindowEventKind::ThemeChanged};
                  fire_window_event(label, changed);
                  return ok();
                });
}

Status MemoryApp::save_window_state() {
  return change("save_window_state", "", "save_window_state", [this]() -> Status {
    if (!store_) return ok();
    return store_->save(*this);
  });
}

// ---- recordings ------------------------------------------------------------------------------

std::optional<WindowInfo> MemoryApp::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  if (const Window* w = find_locked(label)) return info_locked(*w);
  return std::nullopt;
}

std::vector<WindowInfo> MemoryApp::windows() const {
  std::lock_guard lock(mu_);
  std::vector<WindowInfo> out;
  for (const auto& w : windows_) out.push_back(info_locked(*w));
  return out;
}

std::optional<std::string> MemoryApp::focused_window() const {
  std::lock_guard lock(mu_);
  return focused_;
}

}  // namespace vorna::desktop
