// The start-up timeline: where the time between the process start and the first pixels goes.
// With `--timings` among the arguments or VORNA_TIMINGS=1 in the environment, every mark prints
// one line to standard error, the milliseconds since the process started and what was reached:
//
//   timings    312.4 ms  window splash: created
//
// Off by default: a mark then costs one relaxed atomic load and a branch, and draws nothing.
// Marks may come from any thread; each line is written whole, in the order the marks were taken.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::timeline {

// Where the lines go (each with its final '\n'); standard error when empty.
using Sink = std::function<void(std::string_view line)>;

// Whether `args` (the program's arguments, its path first) or the environment ask for the
// timeline: an argument "--timings", or VORNA_TIMINGS set to "1".
bool wanted(const std::vector<std::string>& args);

// Turns the timeline on, with its lines going to `sink`. The clock is the process's own start
// (from /proc/self/stat, at the kernel's tick, 10 ms here) carried on by the steady clock from
// this call on; call it as early as possible. The first line is "main" at this moment.
void enable(Sink sink = {});
// Turns it off again; later marks print nothing.
void disable();
bool enabled();

// Prints the line for `what` when the timeline is on; nothing otherwise. Never throws.
void mark(std::string_view what) noexcept;

// The line of a mark taken `ms` milliseconds after the process start.
std::string line(double ms, std::string_view what);

}  // namespace vorna::timeline
