/*
 * Waits for the program file to come free after a single order to end its users, 8 seconds at
 * worst (40 × 200 ms).
 */
#include "setup/running.h"

namespace vorna::setup {

Status stop_running_copies(const StopSteps& steps) {
  if (!steps.in_use()) return ok();
  steps.end_all();
  for (int check = 0; check < 40; ++check) {
    if (!steps.in_use()) return ok();
    steps.sleep(std::chrono::milliseconds(200));
  }
  return fail(std::string(kStillOpenText));
}

}  // namespace vorna::setup
