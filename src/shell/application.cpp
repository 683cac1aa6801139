#include "shell/application.h"

#include <iostream>
#include <optional>

#include "shell/entry.h"
#include "shell/prefs.h"
#include "shell/quit.h"
#include "shell/reveal.h"
#include "shell/startup.h"
#include "system/system.h"
#include "tv/link.h"

namespace vorna::shell {

// The initializer for ctx_ is positional: its nine values must follow the order of Context's first
// nine fields, and it binds references to the two pools built just before.
Application::Application(Parts parts)
    : async_("async", parts.pool_threads),
      blocking_("blocking", parts.pool_threads),
      ctx_{
          parts.app, parts.clock, std::move(parts.args),          parts.autostart, parts.deep_links,
          async_,    blocking_,   std::move(parts.tray_icon_png), parts.system},
      commands_(application_commands()) {}

Application::~Application() { shutdown(); }

void Application::start() {
  desktop::App& app = ctx_.app;
  app.set_command_names(commands_.names());
  app.set_command_handler([this](desktop::Invocation call, desktop::Reply reply) {
    commands_.dispatch(ctx_, std::move(call), reply);
  });
  app.set_page_load_handler([this](const std::string& label, const std::string& url)
                                REQUIRES(kLoop) { on_page_load(ctx_, label, url); });
  // The seam calls its handlers and posted tasks on the loop thread.
  app.set_window_event_handler([this](const std::string& label, desktop::WindowEvent& e)
                                   REQUIRES(kLoop) { on_window_event(ctx_, label, e); });
  // A click on one of the app's notifications brings the app to the front.
  app.set_notification_handler([this](const std::string&) { reveal_app(ctx_); });
  // desktop.json is read here, before the loop runs: the loop never waits on the disk.
  std::optional<Saved> saved;
  if (auto thrown = catch_all([&] { saved = load(prefs_path()); })) saved = Saved{};
  app.post([this, saved = std::move(*saved)]() mutable {
    assert_on_loop();  // a posted task
    Status started = fail("the start-up did not finish");
    if (auto thrown = catch_all([&] {
          assert_on_loop();  // run at once, on this task's thread
          started = startup(ctx_, std::move(saved));
        }))
      started = fail(*thrown);
    if (started) return;
    std::cerr << kRunFailure << ": " << started.error() << "\n";
    failed_ = true;
    ctx_.app.exit(1);
  });
}

void Application::second_start(const std::vector<std::string>& args) {
  ctx_.deep_links.handle_second_start(args);
  reveal_app(ctx_);
}

void Application::shutdown() {
  // The destructor calls this again after an explicit shutdown(); the exchange lets only the first
  // call through.
  if (shut_down_.exchange(true)) return;
  if (ctx_.tv) ctx_.tv->stop();
  ctx_.exports.stop_all();
  ctx_.updates->stop();
  ctx_.threads.stop();
  async_.close();
  blocking_.close();
}

std::optional<std::string> Application::relaunch_if_asked() {
  if (!ctx_.relaunch || !ctx_.system) return std::nullopt;
  const system::CommandLine target = relaunch_target(ctx_);
  auto started = ctx_.system->spawn_detached(target.program, target.args);
  if (started) return std::nullopt;
  std::cerr << "relaunch failed: " << started.error() << "\n";
  return relaunch_failed_after_quit(started.error());
}

}  // namespace vorna::shell
