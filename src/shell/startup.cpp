#include "shell/startup.h"

#include "base/timeline.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/deep_links.h"
#include "shell/geometry.h"
#include "shell/hotkeys.h"
#include "shell/material.h"
#include "shell/reveal.h"
#include "shell/secondary.h"
#include "shell/splash.h"
#include "shell/tray.h"
#include "shell/tv_commands.h"
#include "shell/web_process.h"

namespace vorna::shell {

using desktop::WindowEvent;
using desktop::WindowEventKind;

desktop::WindowOptions main_window_options() {
  desktop::WindowOptions o;
  o.label = "main";
  o.url = std::string(config::kSite);
  o.title = std::string(config::kProductName);
  o.inner_size = {1440, 900};
  o.min_inner_size = desktop::LogicalSize{1300, 880};
  o.decorations = false;
  o.transparent = material_on();
  o.visible = false;
  o.browser_args = std::string(kBrowserArgs);
  return o;
}

Status startup(Context& ctx, Saved saved) {
  timeline::mark("start-up on the loop");
  std::string path = prefs_path();
  Hotkeys hotkeys = saved.prefs.hotkeys;
  ctx.shell = std::make_unique<Shell>(path, std::move(saved), ctx.clock.now());
  ctx.keeper = std::make_unique<PageKeeper>(ctx.app, ctx.clock, failure_page_url());
  if (ctx.system) {
    ctx.ports = std::make_unique<ShellPorts>(ctx);
    ctx.tv = std::make_unique<tv::TvLink>(*ctx.system, *ctx.ports, ctx.clock, tv::TvSettings{});
    ctx.tv_exit_cleanup = [tv = ctx.tv.get()] { tv->exit_cleanup(); };
  }
  timeline::mark("preferences and the TradingView link");
  // The splash first, on screen with its page's background, before anything that can wait; the
  // terminal's window and web view come right after it, so the terminal loads behind the splash.
  if (auto r = ctx.app.create_window(starting_splash_options(ctx)); !r) return r;
  desktop::WindowOptions main = main_window_options();
  // Where the window-state store has no place for it (or one on a monitor that is gone).
  main.position = centred_on_primary(ctx, main.inner_size);
  if (auto r = ctx.app.create_window(main); !r) return r;
  register_hotkeys(ctx.app, hotkeys);
  timeline::mark("hotkeys registered");
  apply_material(ctx, "main");
  timeline::mark("main window's material");
  fit_to_work_area(ctx, "main", 1300, 880);
  timeline::mark("main window fitted to the work area");
  if (auto r = create_tray(ctx); !r) return r;
  timeline::mark("tray");
  deep_link_startup(ctx);
  timeline::mark("deep links of the start");
  register_splash_listeners(ctx);
  ctx.restore_windows = restore_windows;
  start_stall_timer(ctx);
  timeline::mark("start-up done");
  return ok();
}

std::string failure_page_url() {
  return std::string(config::kLocalOrigin) + "/splash/stopped.html";
}

void on_page_load(Context& ctx, const std::string& label, const std::string& url) {
  if (ctx.keeper) {
    ctx.keeper->on_page_load(label, url);
    if (ctx.keeper->failed(label)) return;  // the failure page stands in for the window's page
  }
  if (config::is_secondary_label(label)) {
    secondary_page_loaded(ctx, label, url);
  } else if (label == "splash") {
    splash_status(ctx, "Loading the terminal");
  } else if (label == "main") {
    splash_status(ctx, "Loading the terminal");
    ctx.shell->page_loaded = true;
  }
}

void on_window_event(Context& ctx, const std::string& label, WindowEvent& event) {
  if (ctx.keeper) ctx.keeper->on_window_event(label, event);
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      if (label == "main") close_main_to_tray(ctx, event);
      break;
    case WindowEventKind::Resized:
      if ((label == "main" || config::is_secondary_label(label)) &&
          ctx.app.is_visible(label).value_or(false))
        set_webview_shown(ctx, label, !ctx.app.is_minimized(label).value_or(false));
      break;
    case WindowEventKind::Focused:
      if (!event.focused) save_geometry(ctx);
      break;
    case WindowEventKind::Destroyed:
      if (config::is_secondary_label(label)) forget_window(ctx, label);
      break;
    default:
      break;
  }
}

}  // namespace vorna::shell
