// A panel's StatusNotifierWatcher with a host, on the session bus, for the app's own tests: items
// that register with it are shown. Prints "ready" once it owns its name and runs until it is
// ended with SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

#include "fake_bus.h"

int main() {
  // Blocked before the bus's threads start, so that they inherit the mask and the end request
  // waits for sigwait below.
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  vorna::test::FakeBusService watcher(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", vorna::test::kWatcherXml,
      [](const std::string&, GVariant*) -> GVariant* { return nullptr; },
      [](const std::string& property) -> GVariant* {
        return property == "IsStatusNotifierHostRegistered" ? g_variant_new_boolean(TRUE) : nullptr;
      });
  if (!watcher.owned()) {
    std::fprintf(stderr, "tray host: the watcher's name is taken\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&ends, &signal);
  return 0;
}
