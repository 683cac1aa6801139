/*
 * Builds the splash and main windows at start-up and takes the app from there to quitting. startup
 * makes ctx.shell first, since the links, listeners and timers set up after it work on that shared
 * state. The terminal-ready event, or the stall timer when no splash was shown, leads to
 * finish_splash, which reveals the app once and then closes the splash. The tray, incoming links
 * and the end of the splash bring windows back through reveal_app; closing the main window, the
 * tray menu and the quit command end in quit_app. Flags such as revealed, splash_skip and quitting
 * tie the event handlers to the spawned tasks.
 */
#include "shell/windows.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/hotkeys.h"
#include "shell/material.h"
#include "shell/tv_commands.h"

namespace vorna::shell {

using nlohmann::json;
using desktop::WindowEvent;
using desktop::WindowEventKind;

namespace {

// The label prefix alone marks a secondary window: "vorna-2" is one, "main" and "splash" are not.
bool is_secondary(const std::string& label) { return label.starts_with("vorna-"); }

void splash_status(Context& ctx, const char* text) {
  (void)ctx.app.emit_to("splash", "splash-status", json(text));
}

// Closing the main window: to the tray, or the quit sequence. With no tray on screen (no tray
// host on this desktop, or it went away) hidden windows could not be brought back from it, so they
// are minimised instead and stay reachable from the task bar.
void on_main_close(Context& ctx, WindowEvent& event) {
  if (!ctx.shell->prefs_snapshot().closeToTray) {
    quit_app(ctx);
    return;
  }
  // The close is refused before anything is hidden; otherwise the main window would be destroyed
  // and reveal_app would have nothing to show.
  event.prevent_close = true;
  save_geometry(ctx);
  // Asked once, so that one close treats all windows the same way even if the tray comes or goes
  // during the loop.
  const bool to_tray = ctx.app.tray_shown();
  if (!to_tray) {
    static std::atomic<bool> said{false};
    // exchange answers the old value, so the notice is printed at the first such close only.
    if (!said.exchange(true))
      std::cerr << "no tray is shown on this desktop: closing the window minimises it\n";
  }
  for (const auto& label : ctx.app.window_labels()) {
    if (label != "main" && !is_secondary(label)) continue;
    if (to_tray) {
      (void)ctx.app.hide(label);
      set_webview_shown(ctx, label, false);
    } else if (ctx.app.minimize(label)) {
      // Recorded as hidden only when minimising worked: a window that stayed on screen must keep
      // its page visible.
      set_webview_shown(ctx, label, false);
    }
  }
}

// A secondary window closed by the user is forgotten; one closed by quitting or updating is kept.
void forget_window(Context& ctx, const std::string& label) {
  // quit_app sets this flag before it asks the app to exit, so Destroyed events that follow leave
  // the remembered list as it was.
  if (ctx.shell->quitting) return;
  (void)ctx.shell->update([&](Saved& s) {
    std::erase_if(s.windows, [&](const Remembered& w) { return w.label == label; });
  });
}

Status create_tray(Context& ctx) {
  desktop::TrayOptions tray;
  tray.id = "main";
  tray.tooltip = std::string(config::kProductName);
  tray.icon_png = ctx.tray_icon_png;
  tray.menu = {{"open", "Open " + std::string(config::kProductName), true}, {"quit", "Quit", true}};
  tray.menu_on_left_click = false;
  // The handlers hold ctx by reference, so ctx must outlive the tray.
  tray.on_menu = [&ctx](const std::string& id) {
    if (id == "open") reveal_app(ctx);
    if (id == "quit") quit_app(ctx);
  };
  tray.on_click = [&ctx](const desktop::TrayClick& click) {
    // A click reports both press and release; acting on the release alone reveals the app once per
    // click.
    if (click.button == desktop::MouseButton::Left && click.state == desktop::MouseButtonState::Up &&
        !click.double_click)
      reveal_app(ctx);
  };
  return ctx.app.create_tray(std::move(tray));
}

void deep_link_startup(Context& ctx) {
  (void)ctx.deep_links.register_schemes();
  // Serves links that arrive while the app runs; the ones it was started with are read below. Both
  // go through deliver_link, which copes with a page that has not loaded yet.
  ctx.app.listen("deep-link://new-url", [&ctx](const json& payload) {
    if (!payload.is_array()) return;
    // The whole list is checked before the first delivery, so a payload such as ["a", 5] delivers
    // nothing rather than half.
    for (const auto& link : payload)
      if (!link.is_string()) return;
    for (const auto& link : payload) deliver_link(ctx, link.get<std::string>());
  });
  if (auto links = ctx.deep_links.current_links())
    for (const auto& link : *links) deliver_link(ctx, link);
}

void register_listeners(Context& ctx) {
  ctx.app.listen("terminal-ready", [&ctx](const json&) {
    splash_status(ctx, "Ready");
    (void)ctx.app.emit("splash-ready", nullptr);
    finish_splash(ctx);
  });
  // Only sets the flag; the waiting loop in finish_splash sees it at its next poll and ends the
  // minimum splash time early.
  ctx.app.listen("splash-continue", [&ctx](const json&) { ctx.shell->splash_skip = true; });
  ctx.app.listen("splash-retry", [&ctx](const json&) {
    if (ctx.app.has_window("main")) (void)ctx.app.reload("main");
    splash_status(ctx, "Loading the terminal");
    // A stall timer fires once, so the retried load needs a new one to be watched at all.
    start_stall_timer(ctx);
  });
}

Result<nlohmann::ordered_json> splash_init(Context& ctx, const desktop::Invocation&) {
  // After a setup run the splash is shown even when startMinimized is set.
  bool show = !ctx.shell->prefs_snapshot().startMinimized || ctx.after_setup();
  // The time is recorded only for a visible splash. finish_splash counts the minimum display time
  // from it, and the stall timer takes its absence to mean that nobody sees the splash.
  if (show) ctx.shell->set_splash_shown_at(ctx.clock.now());
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["theme"] = ctx.shell->theme();
  answer["show"] = show;
  return answer;
}

Result<json> quit_command(Context& ctx, const desktop::Invocation&) {
  quit_app(ctx);
  return json(nullptr);
}

Result<json> set_theme(Context& ctx, const desktop::Invocation& call) {
  auto theme = arg_text(call, "theme");
  // A missing or wrong argument returns here, before the saved theme or any window has changed.
  if (!theme) return fail(theme.error());
  (void)ctx.shell->update([&](Saved& s) { s.theme = *theme; });
  auto choice = theme_choice(*theme);
  for (const auto& label : ctx.app.window_labels()) (void)ctx.app.set_theme(label, choice);
  return json(nullptr);
}

// Both rectangles in physical pixels.
bool overlaps(int x, int y, int w, int h, const desktop::Monitor& m) {
  // The comparisons are strict, so shared edges do not count: a window at x 0 with width 1920 does
  // not overlap a monitor that begins at x 1920.
  return x < m.position.x + m.size.width && m.position.x < x + w && y < m.position.y + m.size.height &&
         m.position.y < y + h;
}

void place(Context& ctx, const std::string& label, desktop::LogicalSize size, desktop::LogicalPosition pos) {
  (void)ctx.app.set_inner_size(label, size);
  (void)ctx.app.set_position(label, pos);
  (void)ctx.app.set_inner_size(label, size);  // takes effect at the target monitor's scale
}

}  // namespace

desktop::WindowOptions splash_window_options() {
  desktop::WindowOptions o;
  o.label = "splash";
  o.url = std::string(config::kLocalOrigin) + "/splash/index.html";
  o.title = std::string(config::kProductName);
  o.inner_size = {720, 440};
  o.resizable = false;
  o.maximizable = false;
  o.decorations = false;
  o.always_on_top = true;
  // Starts hidden because the preferences may ask for a minimised start; splash_init tells the
  // page whether to show.
  o.visible = false;
  o.browser_args = std::string(kBrowserArgs);
  return o;
}

desktop::WindowOptions main_window_options() {
  desktop::WindowOptions o;
  o.label = "main";
  o.url = std::string(config::kSite);
  o.title = std::string(config::kProductName);
  o.inner_size = {1440, 900};
  // Only the starting limit: fit_to_work_area lowers it on a screen that cannot hold 1300 x 880.
  o.min_inner_size = desktop::LogicalSize{1300, 880};
  o.decorations = false;
  o.transparent = material_on();
  // Stays hidden while the page loads behind the splash; finish_splash reveals it.
  o.visible = false;
  o.browser_args = std::string(kBrowserArgs);
  return o;
}

Status startup(Context& ctx) {
  std::string path = prefs_path();
  Saved saved = load(path);
  // Copied now because saved is moved into the Shell on the next line.
  Hotkeys hotkeys = saved.prefs.hotkeys;
  ctx.shell = std::make_unique<Shell>(path, std::move(saved), ctx.clock.now());
  // Without a system there is no TV link and tv_exit_cleanup stays empty, which quit_app checks
  // for.
  if (ctx.system) {
    // The ports come first: TvLink is built from a reference to them.
    ctx.ports = std::make_unique<ShellPorts>(ctx);
    ctx.tv = std::make_unique<tv::TvLink>(*ctx.system, *ctx.ports, ctx.clock, tv::TvSettings{});
    // Holds a plain pointer, so ctx.tv must stay alive until quit_app has run the cleanup.
    ctx.tv_exit_cleanup = [tv = ctx.tv.get()] { tv->exit_cleanup(); };
  }
  register_hotkeys(ctx.app, hotkeys, std::cerr);
  // A failure to create either window or the tray ends start-up with that error.
  if (auto r = ctx.app.create_window(splash_window_options()); !r) return r;
  if (auto r = ctx.app.create_window(main_window_options()); !r) return r;
  apply_material(ctx, "main");
  fit_to_work_area(ctx, "main", 1300, 880);
  if (auto r = create_tray(ctx); !r) return r;
  deep_link_startup(ctx);
  register_listeners(ctx);
  start_stall_timer(ctx);
  return ok();
}

void on_page_load(Context& ctx, const std::string& label, const std::string&) {
  if (label == "splash") {
    splash_status(ctx, "Loading the terminal");
  } else if (label == "main") {
    splash_status(ctx, "Loading the terminal");
    // From here on deliver_link sends links straight to the page instead of parking them.
    ctx.shell->page_loaded = true;
  }
}

void on_window_event(Context& ctx, const std::string& label, WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      // Other windows pass through untouched, so their close goes ahead and ends in Destroyed.
      if (label == "main") on_main_close(ctx, event);
      break;
    case WindowEventKind::Resized:
      // Minimising and restoring show up here as a change of size, and the page's visibility
      // follows. Hidden windows are skipped, since whoever hid them has already set it. If the
      // minimised state cannot be read, the window counts as shown.
      if ((label == "main" || is_secondary(label)) && ctx.app.is_visible(label).value_or(false))
        set_webview_shown(ctx, label, !ctx.app.is_minimized(label).value_or(false));
      break;
    case WindowEventKind::Focused:
      if (!event.focused) save_geometry(ctx);
      break;
    case WindowEventKind::Destroyed:
      if (is_secondary(label)) forget_window(ctx, label);
      break;
    default:
      break;
  }
}

void set_webview_shown(Context& ctx, const std::string& label, bool shown) {
  // record keeps the last state per label; the window call is made only when it reports a change.
  if (!ctx.webviews.record(label, shown)) return;
  (void)ctx.app.set_webview_visible(label, shown);
}

void reveal_app(Context& ctx) {
  // Secondary windows go first so that the main window, handled last, ends up with the focus.
  for (const auto& label : ctx.app.window_labels()) {
    if (!is_secondary(label)) continue;
    set_webview_shown(ctx, label, true);
    (void)ctx.app.show(label);
  }
  if (ctx.app.has_window("main")) {
    // Moved while still hidden where possible, so that a window saved on a monitor now gone does
    // not appear off screen first.
    keep_on_screen(ctx, "main", 1440, 900);
    set_webview_shown(ctx, "main", true);
    (void)ctx.app.show("main");
    apply_material(ctx, "main");
    (void)ctx.app.unminimize("main");
    (void)ctx.app.set_focus("main");
  }
  // Runs on its own thread so that the caller does not wait for the windows to be restored.
  if (ctx.restore_windows) ctx.threads.spawn([&ctx] { ctx.restore_windows(ctx); });
}

void fit_to_work_area(Context& ctx, const std::string& label, double min_width, double min_height) {
  auto monitor = ctx.app.current_monitor(label);
  if (!monitor || !*monitor) return;
  const desktop::Monitor& m = **monitor;
  double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  // The work area is physical and the limits are logical: 1920 x 1040 at scale 1.5 is 1280 x 693,
  // so a 1300 x 880 minimum drops to 1280 x 693.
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

void start_stall_timer(Context& ctx) {
  ctx.threads.spawn([&ctx] {
    // An interrupted sleep means the threads are being stopped, so nothing more is touched.
    if (!ctx.threads.sleep(ctx.clock, kStallTime)) return;
    if (ctx.shell->revealed) return;
    // No visible splash means no one can press its retry or continue, so the start goes on without
    // waiting for the page.
    if (!ctx.shell->splash_shown_at()) {
      finish_splash(ctx);
      return;
    }
    splash_status(ctx, "Taking longer than usual");
    (void)ctx.app.emit("splash-stalled", nullptr);
  });
}

void finish_splash(Context& ctx) {
  // terminal-ready and the stall timer can both get here, and terminal-ready can come again after
  // a reload; only the first call passes.
  if (ctx.shell->revealed.exchange(true)) return;
  // A minimised start stays hidden unless a link is waiting or setup has just run, as the user
  // then expects a window.
  bool hidden = ctx.shell->prefs_snapshot().startMinimized && !ctx.shell->has_pending_link() &&
                !ctx.after_setup();
  Clock::TimePoint deadline = ctx.clock.now();
  // Counted from the moment the splash appeared, or from the start if it never did. When loading
  // took longer than the minimum, the deadline has already passed and the loop below is skipped.
  if (!hidden) deadline = ctx.shell->splash_shown_at().value_or(ctx.shell->started_at) + kMinimumSplash;
  ctx.threads.spawn([&ctx, hidden, deadline] {
    while (ctx.clock.now() < deadline) {
      if (ctx.shell->splash_skip) break;
      if (!ctx.threads.sleep(ctx.clock, kSplashPoll)) return;
    }
    if (hidden) {
      set_webview_shown(ctx, "main", false);
    } else {
      reveal_app(ctx);
    }
    (void)ctx.app.emit("splash-out", nullptr);
    // Gives the splash page time to fade after splash-out before its window goes.
    if (!ctx.threads.sleep(ctx.clock, kFadeTime)) return;
    if (ctx.app.has_window("splash")) (void)ctx.app.close("splash");
  });
}

void deliver_link(Context& ctx, const std::string& link) {
  if (ctx.shell->page_loaded) {
    reveal_app(ctx);
    (void)ctx.app.emit_to("main", "deep-link", json(link));
    return;
  }
  // A parked link also makes finish_splash reveal the app in spite of startMinimized.
  ctx.shell->park_link(link);
}

void save_geometry(Context& ctx) { (void)ctx.app.save_window_state(); }

void quit_app(Context& ctx) {
  // The order matters: the flag guards the remembered windows, geometry is saved while the windows
  // still exist, and the TV cleanup runs before the exit.
  ctx.shell->quitting = true;
  save_geometry(ctx);
  if (ctx.tv_exit_cleanup) ctx.tv_exit_cleanup();
  ctx.app.exit(0);
}

void keep_on_screen(Context& ctx, const std::string& label, double fw, double fh) {
  auto pos = ctx.app.outer_position(label);
  auto size = ctx.app.outer_size(label);
  auto monitors = ctx.app.available_monitors();
  if (!pos || !size || !monitors) return;
  const int x = pos->x, y = pos->y, w = size->width, h = size->height;

  const desktop::Monitor* target = nullptr;
  for (const auto& m : *monitors) {
    if (!overlaps(x, y, w, h, m)) continue;
    // Only the first monitor the window overlaps is judged here. If it is too small it becomes the
    // fallback target, and the next pass looks for a larger one.
    if (w <= m.size.width && h <= m.size.height) return;  // fine where it is
    target = &m;
    break;
  }
  double scale = ctx.app.scale_factor(label).value_or(1.0);
  if (scale <= 0) scale = 1.0;
  // Second pass, in physical pixels throughout: the first monitor that can hold the window and
  // that the window touches takes it unchanged.
  for (const auto& m : *monitors) {
    // A window 2000 wide across a 1920 and a 2560 monitor stopped the first pass at the 1920 one;
    // here the 2560 one takes it.
    if (m.size.width >= w && m.size.height >= h && overlaps(x, y, w, h, m)) {
      double ms = m.scale_factor > 0 ? m.scale_factor : 1.0;
      auto inner = ctx.app.inner_size(label);
      // place sets the inner size, so the outer size is used only when the inner one cannot be
      // read.
      double iw = inner ? inner->width : w, ih = inner ? inner->height : h;
      place(ctx, label, {iw / ms, ih / ms}, {x / ms, y / ms});
      return;
    }
  }
  std::optional<desktop::Monitor> chosen;
  // The overlapped monitor is preferred, then the primary one; with neither, the window is just
  // centred.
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
  // Centres the fallback size in logical units: 1440 on a 1920 wide monitor at x 1920, scale 1,
  // gives 480 * 0.5 + 1920 = 2160. On a smaller monitor the max gives 0, which keeps the left edge
  // on screen.
  double nx = std::max(m.size.width / ms - fw, 0.0) * 0.5 + m.position.x / ms;
  double ny = std::max(m.size.height / ms - fh, 0.0) * 0.5 + m.position.y / ms;
  place(ctx, label, {fw, fh}, {nx, ny});
}

void add_window_commands(Dispatcher& d) {
  d.add("splash_init", {RunsOn::Loop, splash_init});
  d.add("quit", {RunsOn::Loop, quit_command});
  d.add("set_theme", {RunsOn::Loop, set_theme});
}

}  // namespace vorna::shell
