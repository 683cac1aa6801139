// Running copies of the installed executable: finding them, and stopping them before the file is
// replaced or removed.
//
// Threads: any. stop_running_copies blocks for up to 40 checks of 200 ms.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::setup {

// What install and uninstall answer when a copy would not end.
inline constexpr std::string_view kStillOpenText =
    "VORNA is still open. Quit it from the tray, then press Next again.";

// Whether another process runs the file at `exe` now: opening it for writing fails as a running
// program's file does (ETXTBSY). A missing file, or any other failure, is not in use. On Linux,
// when this process itself runs from that file, it does not count: the answer is whether another
// process runs it too (processes_running).
bool executable_in_use(const std::string& exe);

// The processes whose program is the file at `exe` (the same file, whatever the path they were
// started by), this process excepted.
std::vector<int> processes_running(const std::string& exe);

// The steps, given so the flow can be tested without real processes.
struct StopSteps {
  std::function<bool()> in_use;
  std::function<void()> end_all;  // ends every process running the file, at once
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Not in use: done. Else every copy is ended, then up to 40 checks, each followed by a 200 ms
// sleep, wait for the file to be free; still in use after that: kStillOpenText.
Status stop_running_copies(const StopSteps& steps);
// The same on this machine's processes (SIGKILL to each one running `exe`).
Status stop_running_copies(const std::string& exe);

}  // namespace vorna::setup
