// Time goes through a Clock so that the 20 s stall, the 5.6 s minimum splash and the 600 ms fade
// can run in microseconds and in a fixed order under tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/thread_annotations.h"

namespace vorna {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic; safe from any thread.
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void sleep_for(Duration d) = 0;
  // The same, but ends early once `stop` is requested (at once when it already was). True when
  // the whole time passed, false when stopped. Threads that must not outlive a quit sleep here.
  // The default sleeps the whole time unless already stopped; both clocks below wake at once.
  virtual bool sleep_for(Duration d, const std::stop_token& stop);
};

// The steady clock of the machine.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleep_for(Duration d) override;
  bool sleep_for(Duration d, const std::stop_token& stop) override;
  static RealClock& instance();
};

// Virtual time for tests. Time moves only when the test calls advance(). advance() steps through
// the sleepers' deadlines in order (ties in the order they went to sleep): at each one it sets the
// time to that deadline, wakes that sleeper and waits until it has left sleep_for, so threads
// resume in a fixed order. What a woken thread does next is observed by the test itself.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1000));

  TimePoint now() const override EXCLUDES(mu_);
  void sleep_for(Duration d) override EXCLUDES(mu_);
  // A stopped sleeper leaves at once, whatever the virtual time.
  bool sleep_for(Duration d, const std::stop_token& stop) override EXCLUDES(mu_);

  // Moves virtual time forward by `d`, waking due sleepers in deadline order.
  void advance(Duration d) EXCLUDES(mu_);
  // Blocks (in real time, up to `timeout`) until at least `n` threads sleep on this clock.
  // Returns whether that happened.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
      EXCLUDES(mu_);
  std::size_t sleepers() const EXCLUDES(mu_);
  // The earliest deadline among sleepers; TimePoint::max() when nobody sleeps.
  TimePoint next_deadline() const EXCLUDES(mu_);

 private:
  struct Sleeper {
    TimePoint deadline;
    std::size_t seq;
    bool woken = false;
  };
  mutable Mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ GUARDED_BY(mu_);
  std::size_t seq_ GUARDED_BY(mu_) = 0;
  std::vector<Sleeper*> sleeping_ GUARDED_BY(mu_);  // each one's `woken` is written under mu_
};

}  // namespace vorna
