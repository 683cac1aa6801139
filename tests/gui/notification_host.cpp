// A desktop's notification service on the session bus, for the app's own tests. Prints "ready"
// once it owns org.freedesktop.Notifications, then "notified <id> <title>|<body>" for every
// notification it is asked to show (ids 1, 2, ...). It reads markup in bodies, as most do, so a
// body arrives escaped. Reads commands from standard input, one a
// line: "click <id>" (the user clicks the notification: ActionInvoked with "default"). Ends at the
// end of its input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "fake_bus.h"

namespace {}  // namespace

int main() {
  std::mutex mu;
  guint32 shown = 0;
  vorna::test::FakeBusService service(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      vorna::test::kNotificationsXml,
      [&](const std::string& method, GVariant* params) -> GVariant* {
        if (method == "GetServerInformation")
          return g_variant_new("(ssss)", "notification host", "vorna", "1", "1.2");
        if (method == "GetCapabilities")
          return g_variant_new_parsed("(['actions', 'body', 'body-markup'],)");
        const char *title = nullptr, *body = nullptr;
        g_variant_get_child(params, 3, "&s", &title);
        g_variant_get_child(params, 4, "&s", &body);
        std::lock_guard lock(mu);
        std::printf("notified %u %s|%s\n", ++shown, title, body);
        std::fflush(stdout);
        return g_variant_new("(u)", shown);
      });
  if (!service.owned()) {
    std::fprintf(stderr, "notification host: the name is taken\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    unsigned id = 0;
    if (std::sscanf(line.c_str(), "click %u", &id) == 1)
      service.emit("org.freedesktop.Notifications", "ActionInvoked",
                   g_variant_new("(us)", guint32(id), "default"));
  }
  return 0;
}
