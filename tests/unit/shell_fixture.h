// The shell's test fixture: the application's windows, splash and hooks started on the in-memory
// desktop with a fake clock, over a temporary per-user folder, with helpers to drive the pages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/file.h"
#include "config/config.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "shell/app_windows.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/prefs.h"
#include "support/support.h"
#include "tv/link.h"

namespace vorna::shell_test {

using namespace vorna::shell;

using namespace std::chrono_literals;
using desktop::MemoryApp;
using nlohmann::json;

// Polls `pred` while the loop settles; for effects of threads woken by the fake clock.
template <class Pred>
inline bool eventually(MemoryApp& app, Pred pred, std::chrono::milliseconds limit = 5000ms) {
  return support::eventually(
      [&] {
        app.settle();
        return pred();
      },
      limit);
}

inline int count_events(MemoryApp& app, const std::string& label, const std::string& event) {
  int n = 0;
  for (const auto& e : app.page_events(label)) n += e.event == event;
  return n;
}

inline bool has_status(MemoryApp& app, const std::string& text) {
  for (const auto& e : app.page_events("splash"))
    if (e.event == "splash-status" && e.payload() == json(text)) return true;
  return false;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("shell");
    setenv("APPDATA", dir_->str().c_str(), 1);
    unsetenv("VORNA_WINDOW_EFFECT");
    app_ = std::make_unique<MemoryApp>(
        desktop::MemoryAppOptions{.window_state_path = fs::join(config_dir(), ".window-state.json"),
                                  .window_state_kept = config::keeps_window_state});
    deep_links_ = std::make_unique<desktop::MemoryDeepLinks>(*app_);
  }

  void TearDown() override {
    if (ctx_) drain_threads();
    app_->stop();
    ctx_.reset();
    app_.reset();
    unsetenv("APPDATA");
    dir_.reset();
  }

  // A second start of the app over the same files.
  // Lets every sleeping shell thread run out (they may start others) and joins them.
  void drain_threads() {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        clock_.advance(1h);
        std::this_thread::sleep_for(1ms);
      }
    });
    ctx_->threads.join_all();
    done = true;
    ticker.join();
  }

  // Moves the fake clock in poll-sized steps, each once `sleepers` threads sleep on it, so the
  // splash end's 50 ms poll, which goes back to sleep after every wake, never falls behind the
  // clock (a slow machine or a sanitizer build would otherwise leave it sleeping past the end).
  void advance_polled(std::chrono::milliseconds total, size_t sleepers) {
    while (total > 0ms) {
      ASSERT_TRUE(clock_.wait_for_sleepers(sleepers));
      auto step = std::min<std::chrono::milliseconds>(total, kSplashPoll);
      clock_.advance(step);
      total -= step;
    }
  }

  void restart_app() {
    drain_threads();
    app_->stop();
    ctx_.reset();
    deep_links_.reset();
    app_ = std::make_unique<MemoryApp>(
        desktop::MemoryAppOptions{.window_state_path = fs::join(config_dir(), ".window-state.json"),
                                  .window_state_kept = config::keeps_window_state});
    deep_links_ = std::make_unique<desktop::MemoryDeepLinks>(*app_);
  }

  void write_prefs(const std::string& text) {
    ASSERT_TRUE(fs::create_directories(config_dir()));
    std::ofstream(prefs_path()) << text;
  }

  // Builds the context and runs the start-up hook on the loop thread, as the app does.
  void start(std::vector<std::string> args = {"/opt/vorna"}) {
    deep_links_->set_args(args);
    ctx_.reset(new Context{*app_, clock_, std::move(args), autostart_, *deep_links_, async_,
                           blocking_, "PNG"});
    app_->set_command_handler([this](desktop::Invocation call, desktop::Reply reply) {
      commands_.dispatch(*ctx_, std::move(call), reply);
    });
    app_->set_command_names(commands_.names());  // as the application wires it
    app_->set_page_load_handler([this](const std::string& l, const std::string& u)
                                    REQUIRES(kLoop) { on_page_load(*ctx_, l, u); });
    app_->set_window_event_handler([this](const std::string& l, desktop::WindowEvent& e)
                                       REQUIRES(kLoop) { on_window_event(*ctx_, l, e); });
    Status status = fail("not run");
    app_->post([&, saved = load(prefs_path())]()
                   REQUIRES(kLoop) { status = startup(*ctx_, saved); });
    ASSERT_TRUE(app_->settle());
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the stall timer sleeps";
  }

  Result<json> call(const std::string& label, const std::string& command,
                    json args = json::object()) {
    return app_->invoke(label, command, args).wait();
  }

  // The splash page loads and asks whether to show itself, as ui/splash does.
  json splash_loads() {
    app_->page_loaded("splash", "app://localhost/splash/index.html");
    auto answer = call("splash", "splash_init");
    EXPECT_TRUE(answer) << answer.error();
    if (answer && answer->value("show", false)) (void)app_->show("splash");
    return answer.value_or(json());
  }

  void main_loads_and_is_ready() {
    app_->page_loaded("main", "app://localhost/app/");
    app_->page_emit("main", "terminal-ready", nullptr);
  }

  bool main_visible() { return app_->window("main") && app_->window("main")->visible; }
  // The reveal has run to its end (it un-minimises and focuses after showing): "splash-out"
  // follows it.
  bool revealed() { return main_visible() && count_events(*app_, "main", "splash-out") == 1; }

  std::optional<support::TempDir> dir_;  // made again by each SetUp()
  FakeClock clock_;
  std::unique_ptr<MemoryApp> app_;
  desktop::MemoryAutostart autostart_;
  std::unique_ptr<desktop::MemoryDeepLinks> deep_links_;
  TaskPool async_{"async", 2};
  TaskPool blocking_{"blocking", 2};
  Dispatcher commands_ = application_commands();
  std::unique_ptr<Context> ctx_;

  // desktop.json once every save queued so far is on disk (the saves run on the state writer).
  Saved on_disk() {
    EXPECT_TRUE(ctx_->shell->flush_saves());
    return load(prefs_path());
  }
  Result<std::string> file_on_disk() {
    if (ctx_ && ctx_->shell) {
      EXPECT_TRUE(ctx_->shell->flush_saves());
    }
    return fs::read_file(prefs_path());
  }
};

}  // namespace vorna::shell_test
