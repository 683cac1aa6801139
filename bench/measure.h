// What the benchmarks measure with: this process's resident memory and the figures they print.
// Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::bench {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is not there.
inline long status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stol(line.substr(name.size() + 1));
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double mib_per_s(std::uint64_t bytes, std::chrono::duration<double> time) {
  return static_cast<double>(bytes) / (1 << 20) / time.count();
}

}  // namespace vorna::bench
