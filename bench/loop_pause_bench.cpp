// The loop's longest pause through a scripted session on the in-memory desktop with the real
// application on it: 1,000 focus changes of the main window (each focus loss saves the window
// geometry), 200 set_prefs and 200 set_theme calls from the page. A ticker thread posts a task to
// the loop every millisecond; the longest wait of a posted task before the loop ran it is the
// loop's longest pause. The state files go to a temporary folder on the disk ($TMPDIR), so the
// saves pay the real flushes. Prints the longest pause, the 99th percentile of the waits, and
// the session's wall time. Goal: no pause over 8 ms after start-up.
//
//   loop_pause_bench [--focus N] [--prefs N] [--themes N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "config/config.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "shell/application.h"
#include "shell/prefs.h"
#include "support/support.h"

using namespace vorna;
using Ms = std::chrono::duration<double, std::milli>;
using Steady = std::chrono::steady_clock;

namespace {

int flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  return fallback;
}

// Posts a stamped task to the loop every millisecond and keeps how long each waited.
class Ticker {
 public:
  explicit Ticker(desktop::App& app) : app_(app) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto posted = Steady::now();
        app_.post([this, posted] {
          double waited = Ms(Steady::now() - posted).count();
          std::lock_guard lock(mu_);
          waits_.push_back(waited);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::vector<double> stop(desktop::MemoryApp& app) {
    stop_ = true;
    thread_.join();
    (void)app.settle();  // the last ticks have run
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  desktop::App& app_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> waits_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int focus = flag(argc, argv, "--focus", 1000);
  const int prefs = flag(argc, argv, "--prefs", 200);
  const int themes = flag(argc, argv, "--themes", 200);
  support::TempDir dir("loop-pause");
  setenv("APPDATA", dir.path().c_str(), 1);
  setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);
  auto app = std::make_unique<desktop::MemoryApp>(desktop::MemoryAppOptions{
      .window_state_path = fs::join(shell::config_dir(), ".window-state.json"),
      .window_state_kept = config::keeps_window_state});
  desktop::MemoryAutostart autostart;
  desktop::MemoryDeepLinks links(*app, std::vector<std::string>{"/opt/vorna"});
  int failures = 0;
  {
    shell::Application application(
        {*app, RealClock::instance(), {"/opt/vorna"}, autostart, links, "PNG", nullptr, 4});
    application.start();
    if (!app->settle() || !app->show("main")) {
      std::fprintf(stderr, "the application did not start\n");
      return 1;
    }
    (void)app->settle();
    Ticker ticker(*app);
    auto started = Steady::now();
    const int total = focus + prefs + themes;
    int f = 0, p = 0, t = 0;
    for (int i = 0; i < total; ++i) {
      // Interleaved: focus changes between the page's calls, as a user's session has them.
      int slot = i % 7;
      if ((slot == 5 && p < prefs) || (f >= focus && t >= themes && p < prefs)) {
        nlohmann::json args = {{"prefs",
                                {{"launchAtLogin", false},
                                 {"startMinimized", p % 2 == 0},
                                 {"closeToTray", true},
                                 {"restoreWindows", true},
                                 {"hotkeys", {{"tvLevels", ""}, {"backdrop", ""}}}}}};
        if (!app->invoke("main", "set_prefs", args).wait_text()) ++failures;
        ++p;
      } else if ((slot == 6 && t < themes) || (f >= focus && t < themes)) {
        nlohmann::json args = {{"theme", t % 2 == 0 ? "dark" : "light"}};
        if (!app->invoke("main", "set_theme", args).wait_text()) ++failures;
        ++t;
      } else if (f < focus) {
        Status s = f % 2 == 0 ? app->user_focus("main") : app->focus_elsewhere();
        if (!s) ++failures;
        ++f;
      }
    }
    (void)app->settle();
    double wall = Ms(Steady::now() - started).count();
    auto waits = ticker.stop(*app);
    std::sort(waits.begin(), waits.end());
    double longest = waits.empty() ? 0 : waits.back();
    double p99 = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    std::printf("session: %d focus changes, %d set_prefs, %d set_theme (%d failed calls)\n", f, p,
                t, failures);
    std::printf("loop ticks: %zu; longest pause %.2f ms; p99 %.2f ms; session %.0f ms\n",
                waits.size(), longest, p99, wall);
    std::printf("goal: no pause over 8 ms: %s\n", longest <= 8.0 ? "met" : "missed");
    app->exit(0);
    (void)app->wait_for_exit(std::chrono::seconds(10));
    application.shutdown();
  }
  app->stop();
  return failures == 0 ? 0 : 1;
}
