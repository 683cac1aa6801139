/*
 * Each accessor takes only the mutex of the value it touches and returns a copy, so callers hold
 * no reference into the Shell and no two of its locks are nested here.
 */
#include "shell/shell.h"

#include <utility>

namespace vorna::shell {

Prefs Shell::prefs_snapshot() const {
  std::lock_guard lock(state_mu_);
  return saved_.prefs;
}

Saved Shell::saved_copy() const {
  std::lock_guard lock(state_mu_);
  return saved_;
}

std::string Shell::theme() const {
  std::lock_guard lock(state_mu_);
  return saved_.theme;
}

std::optional<Clock::TimePoint> Shell::splash_shown_at() const {
  std::lock_guard lock(splash_mu_);
  return splash_shown_at_;
}

void Shell::set_splash_shown_at(Clock::TimePoint t) {
  std::lock_guard lock(splash_mu_);
  splash_shown_at_ = t;
}

void Shell::park_link(std::string link) {
  std::lock_guard lock(link_mu_);
  pending_link_ = std::move(link);
}

std::optional<std::string> Shell::take_link() {
  std::lock_guard lock(link_mu_);
  // A plain move would leave the optional engaged with a moved-from string, and has_pending_link
  // would still answer true.
  return std::exchange(pending_link_, std::nullopt);
}

bool Shell::has_pending_link() const {
  std::lock_guard lock(link_mu_);
  return pending_link_.has_value();
}

}  // namespace vorna::shell
