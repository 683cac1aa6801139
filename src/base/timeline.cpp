#include "base/timeline.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vorna::timeline {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<bool> on{false};

struct State {
  Mutex mu;  // also makes the lines come one at a time
  Sink sink GUARDED_BY(mu);
  SteadyClock::time_point anchor GUARDED_BY(mu);  // the moment of enable()
  double anchor_ms GUARDED_BY(mu) = 0;            // the process's age at that moment
};

State& state() {
  static State s;
  return s;
}

// How long this process has lived, in milliseconds: the boot-time clock now less the start time
// of /proc/self/stat (field 22, in clock ticks since boot). 0 when either cannot be read.
double process_age_ms() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name (field 2) may hold blanks and parentheses: the fields after it follow the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Field 3 is the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return 0;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const double now_ms =
      static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  return std::max(0.0, now_ms - static_cast<double>(ticks) * 1e3 / static_cast<double>(per_second));
}

void to_stderr(std::string_view text) {
  // One write per line, so that lines of different threads and of other writers do not mix.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool wanted(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--timings") != args.end()) return true;
  const char* value = std::getenv("VORNA_TIMINGS");
  return value && std::string_view(value) == "1";
}

void enable(Sink sink) {
  State& s = state();
  {
    MutexLock lock(s.mu);
    s.sink = sink ? std::move(sink) : Sink(to_stderr);
    s.anchor = SteadyClock::now();
    s.anchor_ms = process_age_ms();
  }
  on.store(true, std::memory_order_release);
  mark("main");
}

void disable() {
  on.store(false, std::memory_order_release);
  State& s = state();
  MutexLock lock(s.mu);
  s.sink = nullptr;
}

bool enabled() { return on.load(std::memory_order_relaxed); }

std::string line(double ms, std::string_view what) {
  char number[32];
  std::snprintf(number, sizeof number, "%9.1f", ms);
  std::string out = "timings ";
  out += number;
  out += " ms  ";
  out += what;
  out += '\n';
  return out;
}

void mark(std::string_view what) noexcept {
  if (!on.load(std::memory_order_relaxed)) return;
  // A timeline that cannot print is no reason to disturb the start.
  (void)catch_all([&] {
    State& s = state();
    MutexLock lock(s.mu);
    if (!s.sink) return;
    const double ms =
        s.anchor_ms +
        std::chrono::duration<double, std::milli>(SteadyClock::now() - s.anchor).count();
    s.sink(line(ms, what));
  });
}

}  // namespace vorna::timeline
