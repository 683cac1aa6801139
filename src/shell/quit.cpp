/*
 * Ends the application, and marks it for a new start when asked; the two page commands are thin
 * wrappers around the same sequence.
 */
#include "shell/quit.h"

#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/geometry.h"

namespace vorna::shell {
namespace {

Result<nlohmann::json> quit_command(Context& ctx, const desktop::Invocation&) {
  quit_app(ctx);
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> relaunch_command(Context& ctx, const desktop::Invocation&) {
  relaunch_app(ctx);
  return nlohmann::json(nullptr);
}

}  // namespace

void quit_app(Context& ctx) {
  // Must come first: forget_window checks this flag and would otherwise drop windows that should
  // return.
  ctx.shell->quitting = true;
  save_geometry(ctx);
  if (ctx.tv_exit_cleanup) ctx.tv_exit_cleanup();
  ctx.app.exit(0);
}

void relaunch_app(Context& ctx) {
  ctx.relaunch = true;
  quit_app(ctx);
}

void add_quit_command(Dispatcher& d) {
  d.add("quit", {RunsOn::Loop, quit_command});
  d.add("relaunch", {RunsOn::Loop, relaunch_command, /*answers=*/false});
}

}  // namespace vorna::shell
