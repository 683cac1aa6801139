#include "shell/splash.h"

#include <nlohmann/json.hpp>

#include "base/timeline.h"
#include "config/config.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/reveal.h"
#include "shell/startup.h"

namespace vorna::shell {

using nlohmann::json;

namespace {

// Whether the splash shows: not with startMinimized, unless the start came right after setup.
bool splash_allowed(Context& ctx) {
  return !ctx.shell->prefs_snapshot().startMinimized || ctx.after_setup();
}

Result<nlohmann::ordered_json> splash_init(Context& ctx, const desktop::Invocation&) {
  timeline::mark("splash page asks for its settings");
  bool show = splash_allowed(ctx);
  // Recorded only when the page may show itself: an empty time is how the stall timer knows that
  // there is no splash to put a message on.
  if (show) ctx.shell->set_splash_shown_at(ctx.clock.now());
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["theme"] = ctx.shell->theme();
  answer["show"] = show;
  return answer;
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
  o.visible = false;
  o.browser_args = std::string(kBrowserArgs);
  return o;
}

desktop::WindowOptions starting_splash_options(Context& ctx) {
  desktop::WindowOptions o = splash_window_options();
  o.visible = splash_allowed(ctx);
  const std::string theme = ctx.shell->theme();
  // A saved theme fixes both colours, whatever the system prefers: "dark" gives dark twice,
  // "light" gives light twice. Any other value leaves the pair light and dark.
  o.background = theme == "dark" ? kSplashDark : kSplashLight;
  o.background_dark = theme == "light" ? kSplashLight : kSplashDark;
  return o;
}

void splash_status(Context& ctx, const char* text) {
  (void)ctx.app.emit_to("splash", "splash-status", json(text));
}

void register_splash_listeners(Context& ctx) {
  ctx.app.listen("terminal-ready", [&ctx](const json&) {
    timeline::mark("terminal ready");
    splash_status(ctx, "Ready");
    (void)ctx.app.emit("splash-ready", nullptr);
    finish_splash(ctx);
  });
  ctx.app.listen("splash-continue", [&ctx](const json&) { ctx.shell->splash_skip = true; });
  ctx.app.listen("splash-retry", [&ctx](const json&) {
    if (ctx.app.has_window("main")) (void)ctx.app.reload("main");
    splash_status(ctx, "Loading the terminal");
    start_stall_timer(ctx);
  });
}

void start_stall_timer(Context& ctx) {
  ctx.threads.spawn([&ctx] {
    if (!ctx.threads.sleep(ctx.clock, kStallTime)) return;
    if (ctx.shell->revealed) return;
    if (!ctx.shell->splash_shown_at()) {
      finish_splash(ctx);
      return;
    }
    splash_status(ctx, "Taking longer than usual");
    (void)ctx.app.emit("splash-stalled", nullptr);
  });
}

void finish_splash(Context& ctx) {
  if (ctx.shell->revealed.exchange(true)) return;
  bool hidden = ctx.shell->prefs_snapshot().startMinimized && !ctx.shell->has_pending_link() &&
                !ctx.after_setup();
  Clock::TimePoint deadline = ctx.clock.now();
  if (!hidden)
    deadline =
        ctx.shell->splash_shown_at().value_or(ctx.shell->started_at) + config::splash_minimum();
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
    timeline::mark("splash ended");
    (void)ctx.app.emit("splash-out", nullptr);
    if (!ctx.threads.sleep(ctx.clock, kFadeTime)) return;
    if (ctx.app.has_window("splash")) (void)ctx.app.close("splash");
  });
}

void add_splash_command(Dispatcher& d) { d.add("splash_init", {RunsOn::Loop, splash_init}); }

}  // namespace vorna::shell
