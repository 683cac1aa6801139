#include "shell/tray.h"

#include <atomic>
#include <iostream>

#include "config/config.h"
#include "shell/context.h"
#include "shell/geometry.h"
#include "shell/quit.h"
#include "shell/reveal.h"

namespace vorna::shell {

Status create_tray(Context& ctx) {
  desktop::TrayOptions tray;
  tray.id = "main";
  tray.tooltip = std::string(config::kProductName);
  tray.icon_png = ctx.tray_icon_png;
  tray.menu = {{"open", "Open " + std::string(config::kProductName), true}, {"quit", "Quit", true}};
  tray.menu_on_left_click = false;
  tray.on_menu = [&ctx](const std::string& id) REQUIRES(kLoop) {
    if (id == "open") reveal_app(ctx);
    if (id == "quit") quit_app(ctx);
  };
  tray.on_click = [&ctx](const desktop::TrayClick& click) {
    if (click.button == desktop::MouseButton::Left &&
        click.state == desktop::MouseButtonState::Up && !click.double_click)
      reveal_app(ctx);
  };
  return ctx.app.create_tray(std::move(tray));
}

// With no tray on screen (no tray host on this desktop, or it went away) hidden windows could not
// be brought back from it, so they are minimised instead and stay reachable from the task bar.
void close_main_to_tray(Context& ctx, desktop::WindowEvent& event) {
  if (!ctx.shell->prefs_snapshot().closeToTray) {
    quit_app(ctx);
    return;
  }
  event.prevent_close = true;
  save_geometry(ctx);
  const bool to_tray = ctx.app.tray_shown();
  if (!to_tray) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      std::cerr << "no tray is shown on this desktop: closing the window minimises it\n";
  }
  for (const auto& label : ctx.app.window_labels()) {
    if (label != "main" && !config::is_secondary_label(label)) continue;
    if (to_tray) {
      (void)ctx.app.hide(label);
      set_webview_shown(ctx, label, false);
    } else if (ctx.app.minimize(label)) {
      set_webview_shown(ctx, label, false);
    }
  }
}

}  // namespace vorna::shell
