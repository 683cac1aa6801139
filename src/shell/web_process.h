// What a window does when its web process ends (a crash, `kill -9`, an out-of-memory end): it
// loads its page again at once, and the page, once loaded, hears "web-process-restarted" so it can
// restore its view. The third end within a minute stops that: the window shows a failure page of
// the local origin instead, whose Retry loads the page again and starts the count over. A window
// is never left blank and never reloads in a loop. Both backends report the end the same way (the
// window event WebProcessEnded), so this works above them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "desktop/desktop.h"

namespace vorna::shell {

// The page's event after a restart: {"reason": "crashed" | "out-of-memory" | "terminated",
// "retried": bool} (retried: the user asked for it on the failure page).
inline constexpr std::string_view kWebProcessRestarted = "web-process-restarted";
// The failure page's Retry: a page emits it with {"window": <label>}.
inline constexpr std::string_view kWebProcessRetry = "web-process-retry";
// This many ends within kDeathWindow show the failure page.
inline constexpr size_t kDeathLimit = 3;
inline constexpr auto kDeathWindow = std::chrono::seconds(60);

enum class AfterDeath { Reload, Fail };

// The ends of one window's web process in a sliding minute. Pure; not thread-safe.
class DeathCount {
 public:
  // Records an end at `at` (never earlier than the one before): Fail when it makes kDeathLimit
  // ends less than kDeathWindow apart from the oldest of them to this one, else Reload.
  AfterDeath record(Clock::TimePoint at);
  // The ends recorded less than kDeathWindow before `now`.
  size_t recent(Clock::TimePoint now) const;
  void reset();

 private:
  std::deque<Clock::TimePoint> ends_;
};

// The text a reason goes to the page as ("crashed", "out-of-memory", "terminated").
std::string_view reason_name(desktop::WebProcessEnd reason);

class PageKeeper {
 public:
  // `failure_page`: the absolute address of the failure page on the local origin; a window gets it
  // with "?window=<label, percent-encoded>", and its Retry emits kWebProcessRetry with that label.
  // `log` gets one line per load that failed (default: standard error). Listens to
  // kWebProcessRetry on `app` until destroyed.
  PageKeeper(desktop::App& app, Clock& clock, std::string failure_page, Diagnostics log = {});
  ~PageKeeper();
  PageKeeper(const PageKeeper&) = delete;
  PageKeeper& operator=(const PageKeeper&) = delete;

  // The owner's window-event and page-load hooks pass everything on (loop thread): WebProcessEnded
  // loads the window's page again or shows the failure page; Destroyed forgets the window.
  void on_window_event(const std::string& label, const desktop::WindowEvent& event) EXCLUDES(mu_);
  // A page that loaded after a restart (not the failure page) hears kWebProcessRestarted.
  void on_page_load(const std::string& label, const std::string& url) EXCLUDES(mu_);

  // The failure page's Retry: the page it replaced loads again and the count starts over. Fails
  // with "the window <label> shows no failure page" when it does not, or with the load's error.
  // Any thread.
  Status retry(const std::string& label) EXCLUDES(mu_);

  // The failure page's address for `label`.
  std::string failure_url(const std::string& label) const;
  // Whether `label` shows the failure page now (after its load was asked). Any thread.
  bool failed(const std::string& label) const EXCLUDES(mu_);

 private:
  struct Kept {
    DeathCount deaths;
    std::string page;  // the page to bring back: the last address that was not the failure page
    desktop::WebProcessEnd reason = desktop::WebProcessEnd::Crashed;
    bool failed = false;
    bool restart_pending = false;  // the next page load is told
    bool retried = false;
  };
  void ended(const std::string& label, desktop::WebProcessEnd reason) EXCLUDES(mu_);
  bool is_failure_page(std::string_view url) const;
  void load(const std::string& label, const std::string& url) EXCLUDES(mu_);

  desktop::App& app_;
  Clock& clock_;
  const std::string failure_page_;
  Diagnostics log_;
  uint64_t retry_listener_ = 0;
  mutable Mutex mu_;
  std::map<std::string, Kept> windows_ GUARDED_BY(mu_);
};

}  // namespace vorna::shell
