// Everything a command handler, hook or listener reaches: the framework, the shared state, the
// registrars, the pools and the clock. Built once in application mode; lives until exit.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "base/pool.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "shell/exports.h"
#include "shell/shell.h"
#include "shell/updates.h"
#include "shell/web_process.h"

namespace vorna::tv {
class TvLink;
class PortStore;
}  // namespace vorna::tv
namespace vorna::system {
class System;
}

namespace vorna::shell {

// The last web-view visibility set per window label, behind its own lock.
class WebviewTable {
 public:
  // Records `shown` for `label`; false when the table already held that value (nothing to do).
  bool record(const std::string& label, bool shown) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, bool> shown_ GUARDED_BY(mu_);
};

// The ordinary threads of the shell (stall timers, the splash end, window restore, the file work
// of the saves, downloads included, which the export table stops at quit). They sleep
// through sleep(), so that stop() wakes them; stop() then joins every one, also those spawned by a
// thread being joined. A spawn after stop() is dropped. Each spawn joins the threads that have
// ended, so a long run (a reveal spawns one every time) holds no more than run at once. A body
// runs inside the exception firewall (catch_all): what it throws is reported on standard error and
// ends only that thread.
class Threads {
 public:
  Threads() = default;
  ~Threads();  // stop()
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  void spawn(std::function<void()> body) EXCLUDES(mu_);
  // Sleeps `d` of `clock`'s time; false (at once) when stop() was asked: the body should return.
  bool sleep(Clock& clock, Clock::Duration d);
  bool stopping() const { return stop_.stop_requested(); }
  // Wakes every sleeper and joins every thread. Not from one of these threads.
  void stop() EXCLUDES(mu_);
  // Joins every thread without stopping them (tests wait for a sequence to run to its end).
  void join_all() EXCLUDES(mu_);
  // The threads spawned and not joined yet: those running and those ended since the last spawn.
  size_t held() EXCLUDES(mu_);

 private:
  struct Held {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::stop_source stop_;
  Mutex mu_;
  std::vector<Held> threads_ GUARDED_BY(mu_);
};

struct Context {
  desktop::App& app;
  Clock& clock;
  std::vector<std::string> args;  // the process arguments, program path first
  desktop::AutostartRegistrar& autostart;
  desktop::DeepLinkRegistrar& deep_links;
  TaskPool& async_pool;     // long commands
  TaskPool& blocking_pool;  // TradingView commands
  std::string tray_icon_png;
  // The system the TradingView link works through; none: no link (unit tests of the windows).
  system::System* system = nullptr;

  ~Context();

  // Filled by the start-up hook.
  std::unique_ptr<Shell> shell;
  std::unique_ptr<tv::PortStore> ports;
  std::unique_ptr<tv::TvLink> tv;
  // Brings a window's page back when its web process ends (web_process.h).
  std::unique_ptr<PageKeeper> keeper;
  WebviewTable webviews;
  // Held per label from a secondary window's existence check to its creation and record, so that
  // two opens of one label make one window. Never on the loop thread: window calls inside wait on
  // it.
  KeyedLocks window_creation;
  // Declared before the threads, so that it outlives them: a save's thread leaves the table as it
  // ends.
  ExportTable exports;
  Threads threads;
  // Where save_export may download from with the user's token besides the page's own origin;
  // tests point it at a local server.
  std::vector<std::string> maker_origins = config::maker_origins();
  // Reopens remembered secondary windows; runs on its own thread after every reveal once the
  // secondary windows exist.
  std::function<void(Context&)> restore_windows;
  // Withdraws from TradingView at quit; set by the code that owns the link's clean-up.
  std::function<void()> tv_exit_cleanup;
  // The updater's offer and download between its commands; quit stops its transfers.
  std::unique_ptr<UpdateSession> updates =
      std::make_unique<UpdateSession>(UpdateSession::configured());
  // The page asked to relaunch: once the loop is over, this executable starts again.
  std::atomic<bool> relaunch{false};

  // Started by setup right after installing: the window is shown even with startMinimized.
  bool after_setup() const;
  bool has_arg(std::string_view arg) const;
};

}  // namespace vorna::shell
