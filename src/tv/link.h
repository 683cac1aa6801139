// TvLink: the application's one link to TradingView Desktop. Its methods are the page commands
// tv_status, tv_launch, tv_charts, tv_set_levels, tv_clear and tv_set_skin; media() is the user
// media's store (tv_skin_file, tv_skin_file_id, tv_skin_file_clear). The shell's command table
// reads the arguments (tv/records.h) and calls them.
//
// Threads: every method blocks and belongs on the blocking pool (the media store on any worker
// thread), never on the event loop; exit_cleanup and stop are the exceptions, see there. One lock
// guards the current connection. tv_charts, tv_set_levels, tv_clear, tv_set_skin and status() hold
// it for their whole run; launch() takes it only for the short steps that read or replace the
// connection (and its connect once the port answers), so status() proceeds while a launch waits.
// The one lock taken inside it is the PortStore's (the application's state lock), and never the
// other way round. The media commands never take it. Launches are serialised by a lock of their
// own, taken before the connection's lock and never inside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "system/system.h"
#include "tv/devtools.h"
#include "tv/launch.h"
#include "tv/media.h"
#include "tv/records.h"

namespace vorna::tv {

// Where the link keeps the TradingView port between runs (the saved `tv_port`). The application's
// Shell implements it under its state lock; a failed write is the store's to ignore.
class PortStore {
 public:
  virtual ~PortStore() = default;
  virtual std::uint16_t tv_port() = 0;
  virtual void save_tv_port(std::uint16_t port) = 0;
};

struct TvSettings {
  LinkOptions link;
  InstallSettings install = default_install_settings();
  // The launch: the wait for the port (polled after each pause), the polite stop of a running
  // instance (polled), and the pause after a forced stop.
  std::chrono::milliseconds launch_wait{25000};
  std::chrono::milliseconds launch_poll{700};
  std::chrono::milliseconds stop_wait{6000};
  std::chrono::milliseconds stop_poll{300};
  std::chrono::milliseconds after_force_stop{800};
  // The port of a new launch (tests pin it).
  std::function<std::uint16_t(system::System&)> choose_port = launch_port;
};

class TvLink {
 public:
  // The real clock and the default settings.
  TvLink(system::System& system, PortStore& ports);
  TvLink(system::System& system, PortStore& ports, Clock& clock, TvSettings settings);
  TvLink(const TvLink&) = delete;
  TvLink& operator=(const TvLink&) = delete;

  // The user media: tv_skin_file is media().store, tv_skin_file_id media().read's id (the empty
  // text without media), tv_skin_file_clear media().clear. Takes no lock of the link, and works
  // after stop() as before it.
  MediaStore& media() { return media_; }

  // tv_status: never fails.
  TvStatus status() EXCLUDES(mu_);
  // tv_launch. One launch runs at a time: a second call waits for the first to end, then
  // computes the status again and answers from it, starting TradingView only if still needed.
  // A connection that a status() call installed on the launch's port during the wait is kept
  // as it is (not reconnected, so what was drawn through it stays). After stop() it fails with
  // "VORNA is quitting", also from inside its waits.
  Result<TvStatus> launch(bool restart) EXCLUDES(launch_mu_, mu_);
  // tv_charts.
  Result<TvCharts> charts() EXCLUDES(mu_);
  // tv_set_levels. A page answer that is not a map of texts fails with the record reader's text
  // ("answer.<key>: invalid type: null, expected a string"); nothing is remembered then.
  Status set_levels(const SetLevelsArgs& args) EXCLUDES(mu_);
  // tv_clear.
  Status clear() EXCLUDES(mu_);
  // tv_set_skin: reads the stored media, then with the lock held refreshes the pages (ignoring a
  // failure) and runs apply_skin (tv/skin.h) on each page in id order; a page that fails and no
  // longer answers "1" is removed. nullopt removes the backdrop and always succeeds once linked.
  // A skin that no page took fails with "no TradingView chart took the backdrop" (the connection
  // is dropped when its port is dead).
  Status set_skin(const std::optional<TvSkin>& skin) EXCLUDES(mu_);

  // At quit, on whatever thread quits: withdraws the backdrop and the levels from every page and
  // drops the connection. Never waits for the lock: while a command holds it, nothing is done.
  // Every page read is limited to 1.5 s (the page sockets and the connection's own limit, which
  // the refresh and pages it connects use), so an unresponsive TradingView delays the exit by a
  // bounded time.
  void exit_cleanup() EXCLUDES(mu_);

  // At quit, from any thread, any number of times; returns at once. From then on:
  //   - charts(), set_levels(), clear(), set_skin() and launch() fail with "VORNA is quitting"
  //     at once (also a call that was waiting for a lock); the command table answers every
  //     command of the link so at once, status and media included, by asking stopping() first;
  //   - a launch that waits for TradingView (or for it to stop) ends with that error: with the
  //     real clock at once, with a test clock when its current pause has passed;
  //   - every DevTools wait that runs or starts later (connect, HTTP, WebSocket) lasts at most
  //     kStoppedWait (1.5 s) more, then fails as a timeout.
  // status() and exit_cleanup() still work, under the same short waits, so the quit path may
  // call stop() first, then exit_cleanup(), then join the pools.
  void stop();
  bool stopping() const;

  // Runs `fn` with the lock held, on the current connection or nullptr. For the link's other
  // parts (and tests); `fn` may replace or drop nothing but pages.
  void with_connection(const std::function<void(TvConnection*)>& fn) EXCLUDES(mu_);
  // Drops the current connection (closing its pages).
  void drop() EXCLUDES(mu_);

 private:
  TvStatus status_locked() REQUIRES(mu_);
  // A pause of the launch; false when stop() came first or meanwhile.
  bool pause(Clock::Duration d);
  // Convention of every command: a page that failed a call and no longer answers "1" is closed
  // and removed; a connection whose port no longer answers is dropped.
  void check_page(const std::string& id) REQUIRES(mu_);
  bool drop_if_port_dead() REQUIRES(mu_);

  system::System& system_;
  PortStore& ports_;
  Clock& clock_;
  TvSettings settings_;
  MediaStore media_;  // tv_skin_file, tv_skin_file_id, tv_skin_file_clear, and the media to send
  std::stop_source stop_;
  Mutex launch_mu_;  // one launch at a time; taken before mu_
  // The connection's lock. The PortStore's (the shell's state lock) is taken inside it.
  Mutex mu_ ACQUIRED_AFTER(launch_mu_);
  std::optional<TvConnection> current_ GUARDED_BY(mu_);
};

// clear_all: refreshes the pages (ignoring a failure), then runs reset_page on each page in id
// order; a page that fails and no longer answers "1" is removed. Never fails.
void clear_all(TvConnection& connection);

// The levels script for one call: the template's markers %CHART%, %EXISTING% and %WANTED%
// replaced in one pass by the chart id as a JSON string, the existing drawings as a JSON array of
// [key, drawing id] pairs (in key order) and the wanted levels as a JSON array. Text inside the
// values is never taken for a marker.
std::string levels_script(std::string_view chart_id,
                          const std::map<std::string, std::string>& existing,
                          const nlohmann::json& wanted);
// The same with another template.
std::string fill_levels_template(std::string_view script, std::string_view chart_id,
                                 const std::map<std::string, std::string>& existing,
                                 const nlohmann::json& wanted);

}  // namespace vorna::tv
