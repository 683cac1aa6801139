#include "shell/quit.h"

#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/entry.h"
#include "shell/geometry.h"

namespace vorna::shell {
namespace {

// Loop commands.
Result<nlohmann::json> quit_command(Context& ctx, const desktop::Invocation&) REQUIRES(kLoop) {
  quit_app(ctx);
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> relaunch_command(Context& ctx, const desktop::Invocation&) REQUIRES(kLoop) {
  if (Status relaunching = relaunch_app(ctx); !relaunching) return fail(relaunching.error());
  return nlohmann::json(nullptr);
}

}  // namespace

void quit_app(Context& ctx) {
  ctx.shell->quitting = true;
  save_geometry(ctx);
  // Every change saved so far is on disk before the quit answers: the loop waits here, once.
  (void)ctx.shell->flush_saves();
  if (ctx.tv_exit_cleanup) ctx.tv_exit_cleanup();
  ctx.app.exit(0);
}

system::CommandLine relaunch_target(const Context& ctx) {
  // After an update swapped the installed file, the name leads to the new copy: that one starts.
  system::CommandLine target{program_by_name(running_exe_path()), {}};
  if (ctx.args.size() > 1) target.args.assign(ctx.args.begin() + 1, ctx.args.end());
  return target;
}

std::string relaunch_failed_after_quit(const std::string& why) {
  return "VORNA has closed but could not start again. Start it from the Start Menu. Starting its "
         "program failed: " +
         why;
}

Status relaunch_app(Context& ctx) {
  if (ctx.system) {
    // Checked while this copy still runs: a relaunch that cannot start the new copy must not
    // leave the user with no app at all.
    if (Status can = ctx.system->check_program(relaunch_target(ctx).program); !can) {
      (void)ctx.app.message_box(
          kRelaunchCaption,
          "VORNA cannot restart and keeps running. Starting its program failed: " + can.error());
      return fail("cannot start VORNA again: " + can.error());
    }
  }
  ctx.relaunch = true;
  quit_app(ctx);
  return ok();
}

void add_quit_command(Dispatcher& d) {
  d.add("quit", {RunsOn::Loop, quit_command});
  d.add("relaunch", {RunsOn::Loop, relaunch_command, /*answers=*/false});
}

}  // namespace vorna::shell
