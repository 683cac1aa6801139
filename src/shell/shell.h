// `Shell`: the application's shared state, created once by the start-up hook and alive until the
// process ends. Lock rule: one lock at a time, held only for a copy or a replacement (the state
// lock also while the save is queued, so that saves reach the file in the order of the changes);
// never call out (windows, registrars, TradingView) while holding one. The state lock is the last
// lock taken: the TradingView link takes it (through its PortStore) inside its connection lock,
// never the other way round.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/state_writer.h"
#include "base/thread_annotations.h"
#include "shell/prefs.h"

namespace vorna::shell {

class Shell {
 public:
  Shell(std::string prefs_path, Saved saved, Clock::TimePoint started_at)
      : prefs_path(std::move(prefs_path)), started_at(started_at), saved_(std::move(saved)) {}

  // Full path of desktop.json; never changes.
  const std::string prefs_path;
  // When the Shell was built: the fallback start of the minimum splash time.
  const Clock::TimePoint started_at;

  // ---- the state lock around `Saved` ------------------------------------------------------
  // A copy of the four flags and both hotkeys.
  Prefs prefs_snapshot() const EXCLUDES(state_mu_);
  Saved saved_copy() const EXCLUDES(state_mu_);
  std::string theme() const EXCLUDES(state_mu_);
  // Changes the record and queues its save on the state writer, both under the state lock; never
  // waits on the disk (any thread, the loop included). A failed save is ignored (the change stays
  // in memory): flush_saves() answers it.
  template <class F>
  void update(F&& change) EXCLUDES(state_mu_) {
    MutexLock lock(state_mu_);
    change(saved_);
    writer_.write(prefs_path, serialize(saved_));
  }
  // Waits until every save queued so far is on disk; answers the first that failed since the last
  // flush. The quit calls it, on the loop: quitting may wait on the disk.
  Status flush_saves() { return writer_.flush(); }
  // Runs `job` on the state writer's thread after the saves queued so far (registrar changes that
  // write files go there, in the order they were asked for).
  void in_order(std::function<void()> job) { writer_.run(std::move(job)); }

  // ---- splash_shown_at, behind its own lock ------------------------------------------------
  std::optional<Clock::TimePoint> splash_shown_at() const EXCLUDES(splash_mu_);
  void set_splash_shown_at(Clock::TimePoint t) EXCLUDES(splash_mu_);

  // ---- pending_link, behind its own lock ---------------------------------------------------
  // Replaces a waiting link (there is room for one).
  void park_link(std::string link) EXCLUDES(link_mu_);
  // Moves the waiting link out, leaving none.
  std::optional<std::string> take_link() EXCLUDES(link_mu_);
  bool has_pending_link() const EXCLUDES(link_mu_);

  // ---- flags (sequentially consistent) -----------------------------------------------------
  std::atomic<bool> revealed{false};     // the splash end has begun; set once, never cleared
  std::atomic<bool> quitting{false};     // set by quit and before_update, cleared by update_failed
  std::atomic<bool> page_loaded{false};  // the main page finished loading at least once
  std::atomic<bool> splash_skip{false};  // the splash page asked not to wait any longer

 private:
  mutable Mutex state_mu_;
  Saved saved_ GUARDED_BY(state_mu_);
  mutable Mutex splash_mu_;
  std::optional<Clock::TimePoint> splash_shown_at_ GUARDED_BY(splash_mu_);
  mutable Mutex link_mu_;
  std::optional<std::string> pending_link_ GUARDED_BY(link_mu_);
  // Last: destroyed first, so that what is queued is written while the rest still stands.
  fs::StateWriter writer_;
};

}  // namespace vorna::shell
