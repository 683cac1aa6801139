// Owned file descriptors and directory streams: closed exactly once, when their owner goes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/handle.h"

namespace vorna {

struct FdTraits {
  using value_type = int;
  static constexpr int invalid() noexcept { return -1; }
  static void close(int fd) noexcept { ::close(fd); }
};

// get(), release(), reset(fd = -1); true while it holds a descriptor.
using UniqueFd = Handle<FdTraits>;

// An owned directory stream (opendir, fdopendir): closed exactly once, by closedir.
using UniqueDir = UniquePtr<DIR, ::closedir>;

// The name under which a program started now reaches the file open as `fd` in this process
// ("/proc/self/fd/<fd>"): exec resolves it before close-on-exec descriptors go, so the program
// started is the file held open, whatever has since been renamed or put in its place by name.
inline std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace vorna
