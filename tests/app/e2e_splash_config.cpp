// The splash minimum of the app's end-to-end builds (vorna-e2e and vorna-update-e2e): linked in
// place of src/config/splash.cpp. Their tests start the app about twenty times and test other
// things than the minimum; with the shipped 5.6 s each start would wait it out. The tests of the
// minimum itself (app.splash_then_main, the shell's unit tests) use the shipped value. These
// builds are never installed or shipped.
#include "config/config.h"

namespace vorna::config {

std::chrono::milliseconds splash_minimum() { return std::chrono::milliseconds(400); }

}  // namespace vorna::config
