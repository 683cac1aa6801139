// The global hotkeys from the preferences: registering them on the in-memory desktop, the
// diagnostics of those that fail, and the page events a press sends.
#include "shell/hotkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "desktop/accelerator.h"
#include "desktop/memory/memory_app.h"

using namespace vorna;
using namespace vorna::shell;
using desktop::MemoryApp;

namespace {

// How many times `event` was sent to the page in `label`.
int count_events(MemoryApp& app, const std::string& label, const std::string& event) {
  // Each comparison adds 0 or 1, so the result is 0 when the event was never sent to that page.
  int n = 0;
  for (const auto& e : app.page_events(label)) n += e.event == event;
  return n;
}

class HotkeyTest : public ::testing::Test {
 protected:
  MemoryApp app_;
  std::ostringstream diag_;
  // The lines the hotkeys report, one per line of diag_.
  Diagnostics diag() {
    return [this](const std::string& line) { diag_ << line << "\n"; };
  }
};

TEST_F(HotkeyTest, SameAcceleratorTwiceRegistersOnce) {
  register_hotkeys(app_, {"Ctrl+Shift+H", "Ctrl+Shift+H"}, diag());
  ASSERT_EQ(app_.shortcuts().size(), 1u);
  EXPECT_EQ(diag_.str().rfind("hotkey Ctrl+Shift+H: ", 0), 0u) << diag_.str();
  std::string lines = diag_.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  ASSERT_TRUE(app_.create_window({.label = "main", .url = "app://localhost/app/"}));
  app_.press_shortcut(app_.shortcuts()[0]);
  app_.release_shortcut(app_.shortcuts()[0]);
  EXPECT_EQ(count_events(app_, "main", "tv-levels-hotkey"), 1);
  EXPECT_EQ(count_events(app_, "main", "backdrop-hotkey"), 0);
}

TEST_F(HotkeyTest, FailuresAreDiagnosedOneByOne) {
  auto held = desktop::parse_accelerator("Alt+Shift+B").value();
  app_.hold_shortcut_elsewhere(held);
  register_hotkeys(app_, {"Ctrl+Bogus", "Alt+Shift+B"}, diag());
  EXPECT_TRUE(app_.shortcuts().empty());
  std::string out = diag_.str();
  EXPECT_EQ(out.rfind("hotkey Ctrl+Bogus: ", 0), 0u) << "the accelerator as stored";
  EXPECT_NE(out.find("\nhotkey Alt+Shift+B: "), std::string::npos) << out;
  diag_.str("");
  register_hotkeys(app_, {"", "Alt+Shift+N"}, diag());
  EXPECT_EQ(diag_.str(), "");
  ASSERT_EQ(app_.shortcuts().size(), 1u);
  EXPECT_EQ(desktop::to_string(app_.shortcuts()[0]), "Alt+Shift+N");
  register_hotkeys(app_, {}, diag());
  EXPECT_TRUE(app_.shortcuts().empty());
}

}  // namespace
