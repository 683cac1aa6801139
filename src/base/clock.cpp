/*
 * Implements sleeping on two clocks: one hands the wait to the operating system, the other keeps
 * virtual time behind one mutex and one condition variable. On the virtual clock a sleeper puts a
 * pointer to its own stack record on a shared list and waits. advance() marks due records woken
 * one at a time, and each must leave the list before time moves on.
 */
#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace vorna {

bool Clock::sleep_for(Duration d, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  sleep_for(d);
  return !stop.stop_requested();
}

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

void RealClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

bool RealClock::sleep_for(Duration d, const std::stop_token& stop) {
  std::mutex mu;  // guards nothing: the wait needs one
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

RealClock& RealClock::instance() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

void FakeClock::sleep_for(Duration d) { (void)sleep_for(d, std::stop_token()); }

bool FakeClock::sleep_for(Duration d, const std::stop_token& stop) {
  bool stopped = false;
  // Registered before the lock is taken: a stop already requested runs the callback right here.
  std::stop_callback wake(stop, [&] {
    MutexLock inner(mu_);
    stopped = true;
    cv_.notify_all();
  });
  // Declared after `wake`, so the lock is released first: destroying the callback waits for one
  // that is already running, and that one needs mu_.
  MutexLock lock(mu_);
  if (stopped) return false;
  if (d <= Duration::zero()) return true;
  Sleeper me{now_ + d, seq_++};
  sleeping_.push_back(&me);
  cv_.notify_all();
  lock.wait(cv_, [&]() REQUIRES(mu_) { return me.woken || stopped; });
  std::erase(sleeping_, &me);
  cv_.notify_all();
  // A sleeper whose deadline was reached reports true even if a stop came in before it could run.
  return !stopped || me.woken;
}

// With time at 0 and sleepers due at 3 and 5, advance(4) wakes the first at 3, ends at 4 and
// leaves the other asleep.
void FakeClock::advance(Duration d) {
  MutexLock lock(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    Sleeper* next = nullptr;
    for (Sleeper* s : sleeping_) {
      if (s->woken || s->deadline > target) continue;
      if (!next || s->deadline < next->deadline ||
          (s->deadline == next->deadline && s->seq < next->seq)) {
        next = s;
      }
    }
    if (!next) break;
    now_ = std::max(now_, next->deadline);
    next->woken = true;
    const std::size_t woken_seq = next->seq;
    cv_.notify_all();
    // Wait until the woken thread has taken itself off the list. It is found by its number, not
    // its address: a thread that sleeps again at once reuses the same stack slot.
    lock.wait(cv_, [&]() REQUIRES(mu_) {
      return std::none_of(sleeping_.begin(), sleeping_.end(),
                          [&](Sleeper* s) { return s->seq == woken_seq; });
    });
  }
  now_ = target;
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return lock.wait_for(cv_, timeout, [&]() REQUIRES(mu_) {
    // A woken thread still on its way out does not count, so a test sees just those waiting for a
    // later advance().
    return static_cast<std::size_t>(std::count_if(sleeping_.begin(), sleeping_.end(),
                                                  [](Sleeper* s) { return !s->woken; })) >= n;
  });
}

std::size_t FakeClock::sleepers() const {
  MutexLock lock(mu_);
  return sleeping_.size();
}

Clock::TimePoint FakeClock::next_deadline() const {
  MutexLock lock(mu_);
  TimePoint best = TimePoint::max();
  for (Sleeper* s : sleeping_)
    if (!s->woken) best = std::min(best, s->deadline);
  return best;
}

}  // namespace vorna
