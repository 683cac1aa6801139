// A desktop's notification service on the session bus, for the app's own tests. Prints "ready"
// once it owns org.freedesktop.Notifications, then "notified <id> <title>|<body>" for every
// notification it is asked to show (ids 1, 2, ...). It reads markup in bodies, as most do, so a
// body arrives escaped. Reads commands from standard input, one a
// line: "click <id>" (the user clicks the notification: ActionInvoked with "default"). Ends at the
// end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_bus.h"

int main() {
  vorna::test::FakeNotificationDaemon daemon(
      std::vector<std::string>{"actions", "body", "body-markup"}, 1,
      [](const vorna::test::ShownNotification& n) {
        std::printf("notified %u %s|%s\n", n.id, n.title.c_str(), n.body.c_str());
        std::fflush(stdout);
      });
  if (!daemon.owned()) {
    std::fprintf(stderr, "notification host: the name is taken\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    unsigned id = 0;
    if (std::sscanf(line.c_str(), "click %u", &id) == 1) daemon.click(id);
  }
  return 0;
}
