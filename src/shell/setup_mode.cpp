/*
 * Runs the setup window's commands. handle answers quick ones directly on the loop and hands
 * install and uninstall to a pool with one thread, which replies when the work ends. The window's
 * page learns through setup_state which of the two modes it should show.
 */
#include "shell/setup_mode.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/errors.h"
#include "setup/install.h"

namespace vorna::shell {

namespace {

// handle has a branch for each of these names; a new command must be added in both places.
constexpr std::string_view kCommands[] = {"setup_state", "setup_install", "setup_launch",
                                          "setup_cancel", "setup_uninstall"};

}  // namespace

std::string_view setup_mode_name(SetupMode mode) {
  return mode == SetupMode::Uninstall ? "uninstall" : "install";
}

desktop::WindowOptions setup_window_options() {
  desktop::WindowOptions o;
  o.label = "setup";
  o.url = std::string(config::kLocalOrigin) + "/splash/setup.html";
  o.title = "VORNA Setup";
  o.inner_size = {720, 440};
  o.decorations = false;
  o.resizable = false;
  o.maximizable = false;
  return o;
}

SetupProgram::SetupProgram(desktop::App& app, system::System& system, SetupMode mode,
                           std::string source, std::string icon_png, std::string cannot_uninstall)
    : app_(app),
      system_(system),
      mode_(mode),
      source_(std::move(source)),
      icon_png_(std::move(icon_png)),
      cannot_uninstall_(std::move(cannot_uninstall)) {}

// Queued jobs use this object's strings through `this`, so the pool is closed before any member
// goes.
SetupProgram::~SetupProgram() { work_.close(); }

desktop::CommandNames SetupProgram::names() const {
  return [](std::string_view command) {
    for (auto name : kCommands)
      if (name == command) return true;
    return false;
  };
}

void SetupProgram::handle(const desktop::Invocation& call, const desktop::Reply& reply) {
  const std::string& command = call.command;
  if (command == "setup_state") {
    reply(nlohmann::ordered_json{{"version", config::kVersion}, {"mode", setup_mode_name(mode_)}});
  } else if (command == "setup_cancel") {
    // Ends the program without a reply, as a successful launch does.
    app_.exit(0);
  } else if (command == "setup_launch") {
    if (auto started = setup::launch_after_setup(system_); !started) {
      reply(fail(started.error()));
      return;
    }
    app_.exit(0);
  } else if (command == "setup_install" || command == "setup_uninstall") {
    const bool install = command == "setup_install";
    // Refused before anything is queued, so no removal step runs.
    if (!install && !cannot_uninstall_.empty()) {
      reply(fail(cannot_uninstall_));
      return;
    }
    // reply is captured by value because handle has returned by the time the job uses it.
    const bool queued = work_.post([this, install, reply] {
      const Status done = install ? setup::install(source_, icon_png_) : setup::uninstall();
      if (done)
        reply(nlohmann::ordered_json(nullptr));
      else
        reply(fail(done.error()));
    });
    // The pool did not take the job, so the job will never reply and the answer has to come from
    // here.
    if (!queued) reply(fail(std::string(config::kQuittingText)));
  } else {
    reply(fail(config::unknown_command_text(command)));
  }
}

}  // namespace vorna::shell
