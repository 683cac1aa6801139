// The app the WebDriver test drives: one window "main" on the fixture pages, a command that echoes
// its arguments, automation when started with --automation. Ends when its main window is gone.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fixture_assets.h"

using namespace vorna;

int main(int argc, char** argv) {
  desktop::GtkApp::Options o;
  o.app_id = "vorna-fixture";
  o.app_name = "VORNA";
  o.app_version = "0.3.5";
  o.assets = test::fixture_assets(VORNA_PAGES_DIR);
  for (int i = 1; i < argc; ++i) o.automation |= std::strcmp(argv[i], "--automation") == 0;
  o.automation_first = "main";
  auto created = desktop::GtkApp::create(std::move(o));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  desktop::GtkApp& app = **created;
  app.set_command_handler([](const desktop::Invocation& inv, desktop::Reply reply) {
    if (inv.command != "take_link") return reply(fail("not here"));
    reply(nlohmann::json{{"echo", *inv.args}, {"label", inv.window_label}});
  });
  app.set_window_event_handler([&](const std::string& label, desktop::WindowEvent& ev) {
    if (label == "main" && ev.kind == desktop::WindowEventKind::Destroyed) app.exit(0);
  });
  desktop::WindowOptions w;
  w.label = "main";
  w.title = "VORNA fixture";
  w.url = "app://localhost/index.html";
  if (auto r = app.create_window(w); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return app.run();
}
