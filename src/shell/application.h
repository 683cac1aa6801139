// Application mode from the loop's start to the process's end, with its lifetime written down in
// one place: the two pools, the context and the command table are built here, and taken apart in
// an order that lets nothing run against what is already gone.
//
// Threads. The constructor, start() and shutdown() run on the thread that runs the loop (before
// and after it runs); second_start() on the loop thread. Commands run where their table entry
// says; the splash threads are the context's Threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/pool.h"
#include "base/thread_annotations.h"
#include "shell/context.h"
#include "shell/dispatcher.h"

namespace vorna::shell {

// What the start reports, before the reason, when the start-up hook fails.
inline constexpr const char* kRunFailure = "error while running the VORNA desktop app";

class Application {
 public:
  struct Parts {
    desktop::App& app;
    Clock& clock;
    std::vector<std::string> args;  // the process arguments, program path first
    desktop::AutostartRegistrar& autostart;
    desktop::DeepLinkRegistrar& deep_links;
    std::string tray_icon_png;
    system::System* system = nullptr;  // none: no TradingView link
    std::size_t pool_threads = 4;
  };

  explicit Application(Parts parts);
  // shutdown(), then the table, the context and the pools, in that order.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Sets the framework's hooks (commands and their names, page loads, window events) and queues
  // the start-up hook for the loop. A start-up hook that fails or throws prints
  // "error while running the VORNA desktop app: <why>" on standard error and asks the loop to
  // end with 1; failed() then answers true. Nothing is left half started: the loop ends.
  void start();
  bool failed() const { return failed_; }

  // A second start handed its arguments over: its links go to the deep-link registrar, then the
  // app comes to the front. Loop thread.
  void second_start(const std::vector<std::string>& args) REQUIRES(kLoop);

  // Once the loop has ended (or, in tests, once its end was asked for). The link stops waiting
  // (a launch that waits for TradingView ends, every DevTools wait is cut short), the splash and
  // restore threads wake from their sleeps and are joined, and both pools run out what they hold
  // and are joined; a command that arrives from now on is answered "VORNA is quitting". Every
  // wait on the way observes the stop, so this returns within a few seconds whatever ran.
  // Idempotent.
  void shutdown();

  // After shutdown(), and after the single-instance guard is given up (so the new copy does not
  // hand over to this one): when the page asked to relaunch, starts relaunch_target() (quit.h)
  // detached through the system. When that start fails, "relaunch failed: <why>" goes to standard
  // error and the answer is the text of the message box the process entry then shows
  // (relaunch_failed_after_quit); nullopt when it started, or nothing was asked, or there is no
  // system.
  std::optional<std::string> relaunch_if_asked();

  Context& context() { return ctx_; }
  const Dispatcher& commands() const { return commands_; }

 private:
  // Declared in the order of building; the destructor takes them apart the other way round,
  // after shutdown() has joined every thread that uses them.
  TaskPool async_;
  TaskPool blocking_;
  Context ctx_;
  Dispatcher commands_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> shut_down_{false};
};

}  // namespace vorna::shell
