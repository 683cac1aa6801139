/*
 * Brings the windows back into view and keeps the visibility each web view was told in step with
 * that. The main window comes after the secondary ones, so it ends up with the focus.
 */
#include "shell/reveal.h"

#include "base/timeline.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/geometry.h"
#include "shell/material.h"

namespace vorna::shell {

void set_webview_shown(Context& ctx, const std::string& label, bool shown) {
  if (!ctx.webviews.record(label, shown)) return;
  (void)ctx.app.set_webview_visible(label, shown);
}

void reveal_app(Context& ctx) {
  for (const auto& label : ctx.app.window_labels()) {
    if (!config::is_secondary_label(label)) continue;
    set_webview_shown(ctx, label, true);
    (void)ctx.app.show(label);
  }
  if (ctx.app.has_window("main")) {
    keep_on_screen(ctx, "main", 1440, 900);
    set_webview_shown(ctx, "main", true);
    (void)ctx.app.show("main");
    apply_material(ctx, "main");
    (void)ctx.app.unminimize("main");
    (void)ctx.app.set_focus("main");
    timeline::mark("main revealed");
  }
  // The closure holds the context by reference, so the context must outlive this thread.
  if (ctx.restore_windows) ctx.threads.spawn([&ctx] { ctx.restore_windows(ctx); });
}

}  // namespace vorna::shell
