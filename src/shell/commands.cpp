// The command table and the small state commands.
#include <nlohmann/json.hpp>

#include "config/errors.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/exports.h"
#include "shell/hotkeys.h"
#include "shell/material.h"
#include "shell/quit.h"
#include "shell/secondary.h"
#include "shell/splash.h"
#include "shell/tv_commands.h"
#include "shell/updates.h"

namespace vorna::shell {

using desktop::Invocation;
using nlohmann::json;

namespace {

// Window-state saves are best effort everywhere they happen.
void save_geometry_quietly(Context& ctx) { (void)ctx.app.save_window_state(); }

Result<json> take_link(Context& ctx, const Invocation&) {
  auto link = ctx.shell->take_link();
  return link ? json(*link) : json(nullptr);
}

Result<json> before_update(Context& ctx, const Invocation&) {
  ctx.shell->quitting = true;
  save_geometry_quietly(ctx);
  return json(nullptr);
}

Result<json> update_failed(Context& ctx, const Invocation&) {
  ctx.shell->quitting = false;
  return json(nullptr);
}

Result<json> set_prefs(Context& ctx, const Invocation& call) {
  auto value = arg_value(call, "prefs");
  if (!value) return fail(value.error());
  auto prefs = decode_prefs(**value);
  if (!prefs) return fail(config::invalid_argument_text(call.command, "prefs", prefs.error()));

  // The launch-at-login entry is a file: it changes on the state writer, in the order asked.
  ctx.shell->in_order([&autostart = ctx.autostart, on = prefs->launchAtLogin] {
    (void)(on ? autostart.enable() : autostart.disable());
  });
  register_hotkeys(ctx.app, prefs->hotkeys);
  ctx.shell->update([&](Saved& s) { s.prefs = *prefs; });
  return json(nullptr);
}

}  // namespace

Dispatcher application_commands() {
  Dispatcher d;
  d.add("take_link", {RunsOn::Loop, take_link});
  d.add("before_update", {RunsOn::Loop, before_update});
  d.add("update_failed", {RunsOn::Loop, update_failed});
  // The body is read strictly, so that a key given twice is refused as it is in the file.
  d.add("set_prefs", {.runs_on = RunsOn::Loop, .handler = set_prefs, .strict_json = true});
  add_splash_command(d);
  add_quit_command(d);
  add_window_commands(d);
  add_theme_command(d);
  add_tv_commands(d);
  add_update_commands(d);
  // The text of a report the page built: room for more than JSON arguments.
  d.add("save_text",
        {.runs_on = RunsOn::Later, .body_cap = std::size_t{16} << 20, .later = save_text});
  d.add("save_export", {.runs_on = RunsOn::Later, .later = save_export});
  d.add("cancel_export", {RunsOn::Loop, cancel_export});
  return d;
}

}  // namespace vorna::shell
