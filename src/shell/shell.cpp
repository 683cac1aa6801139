/*
 * Guards the shell's shared state with three separate locks, one each for the saved record, the
 * splash time and the waiting link. Readers get copies, so no reference outlives its lock.
 */
#include "shell/shell.h"

#include <utility>

namespace vorna::shell {

Prefs Shell::prefs_snapshot() const {
  MutexLock lock(state_mu_);
  return saved_.prefs;
}

Saved Shell::saved_copy() const {
  MutexLock lock(state_mu_);
  return saved_;
}

std::string Shell::theme() const {
  MutexLock lock(state_mu_);
  return saved_.theme;
}

std::optional<Clock::TimePoint> Shell::splash_shown_at() const {
  MutexLock lock(splash_mu_);
  return splash_shown_at_;
}

void Shell::set_splash_shown_at(Clock::TimePoint t) {
  MutexLock lock(splash_mu_);
  splash_shown_at_ = t;
}

void Shell::park_link(std::string link) {
  MutexLock lock(link_mu_);
  pending_link_ = std::move(link);
}

std::optional<std::string> Shell::take_link() {
  MutexLock lock(link_mu_);
  // A plain move would leave the optional engaged, and has_pending_link would still answer true.
  return std::exchange(pending_link_, std::nullopt);
}

bool Shell::has_pending_link() const {
  MutexLock lock(link_mu_);
  return pending_link_.has_value();
}

}  // namespace vorna::shell
