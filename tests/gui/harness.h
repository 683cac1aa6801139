// The GUI tests' harness: one GtkApp per test process whose loop runs on the main thread while the
// tests run on a second thread and use the app across threads, as the shell's own threads do.
// Everything the app reports (commands, window events, page loads, diagnostics, native events) is
// recorded here and waited for with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gtk/gtk_app.h"
#include "support/support.h"

namespace vorna::test {

using namespace std::chrono_literals;

struct WindowRecord {
  std::string label;
  desktop::WindowEventKind kind;
  bool focused = false;
  bool minimized = false;  // is_minimized() as read inside the handler, for Resized
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<desktop::Invocation> calls;
  std::vector<WindowRecord> window_events;
  std::vector<std::pair<std::string, std::string>> loads;  // label, url
  std::vector<std::string> diagnostics;
  std::set<std::string> prevent_close;           // labels whose close requests are refused
  std::vector<std::string> notification_clicks;  // the labels the notification handler got
  // Passed every window event and page load after they are recorded (a test's own hooks); set and
  // cleared under the lock, called without it on the loop thread.
  std::function<void(const std::string&, const desktop::WindowEvent&)> window_event_hook;
  std::function<void(const std::string&, const std::string&)> page_load_hook;

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  // Waits until `pred` (called under the lock) holds; false after `timeout`.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
  size_t load_count(const std::string& label) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& l : loads) n += l.first == label;
    return n;
  }
  size_t event_count(const std::string& label, desktop::WindowEventKind kind) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& e : window_events) n += e.label == label && e.kind == kind;
    return n;
  }
  bool has_diagnostic(const std::string& part) {
    std::lock_guard lock(mu);
    for (auto& d : diagnostics)
      if (d.find(part) != std::string::npos) return true;
    return false;
  }
};

using support::error_of;

Recorder& rec();
desktop::GtkApp& app();
// The folder with the fixture pages; a scratch folder for this process. The local origin serves
// the fixture pages, and the app's own pages (ui/) under /ui/.
const std::string& pages_dir();
const std::string& scratch_dir();

// Creates a window on a fixture page of the local origin and waits for its first load.
void open_page(const std::string& label, const std::string& path, bool visible = true,
               std::function<void(desktop::WindowOptions&)> tweak = {});
// Runs `expr` (a JavaScript expression, may be a promise) in the page of `label` and returns
// {"value": ...} or {"error": text} as the page reported it through the channel.
nlohmann::json page_eval(const std::string& label, const std::string& expr);
// Polls `f` until it returns true (every 20 ms, up to `timeout`).
inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
  return support::eventually(f, timeout, 20ms);
}
// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> sh(const std::string& command);
// Saves a screenshot of the whole display under the build folder's gui-artifacts.
void screenshot(const std::string& name);

// A local web server of another origin (python3 -m http.server on 127.0.0.1). It also collects
// the paths it was asked for: pages that cannot use the channel report by requesting
// "/report/<text>" from it.
class RemoteServer {
 public:
  explicit RemoteServer(const std::string& dir);
  ~RemoteServer();
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first requested path that starts with `prefix`, percent-decoded; nullopt after `timeout`.
  std::optional<std::string> wait_request(const std::string& prefix,
                                          std::chrono::milliseconds timeout = 15s);
  bool requested(const std::string& prefix);

 private:
  int pid_ = -1;
  int port_ = 0;
  int log_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

}  // namespace vorna::test
