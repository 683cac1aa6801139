// A panel's StatusNotifierWatcher with a host, on the session bus, for the app's own tests: items
// that register with it are shown. Prints "ready" once it owns its name and runs until it is
// ended with SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <thread>

#include "fake_bus.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main() {
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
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
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
