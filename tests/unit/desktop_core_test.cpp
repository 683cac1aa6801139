#include <gtest/gtest.h>

#include "desktop/accelerator.h"
#include "desktop/channel.h"

using namespace vorna::desktop;

TEST(Accelerator, ParsesThePagesForms) {
  const uint8_t C = static_cast<uint8_t>(Modifier::Control), S = static_cast<uint8_t>(Modifier::Shift),
                A = static_cast<uint8_t>(Modifier::Alt);
  const struct {
    const char* text;
    uint8_t mods;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+Shift+H", static_cast<uint8_t>(C | S), "H"},
      {"Alt+Shift+B", static_cast<uint8_t>(A | S), "B"},
      {"cmdorctrl+alt+shift+f12", static_cast<uint8_t>(C | A | S), "F12"},
      {"Control+0", C, "0"},
      {"F1", 0, "F1"},
      {"Ctrl + x", C, "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_accelerator(c.text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->modifiers, c.mods);
    EXPECT_EQ(s->key, c.key);
  }
}

TEST(Accelerator, RejectsBrokenText) {
  for (auto bad : {"", "Ctrl+", "+H", "Ctrl+Shift", "Ctrl+HH", "H+Ctrl", "Ctrl++H", "F0", "F25",
                   "F01", "CmdOrCmdOrCtrl+H", "Hyper+H"}) {
    SCOPED_TRACE(bad);
    auto s = parse_accelerator(bad);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_FALSE(s.error().empty());
    }
  }
}

TEST(Channel, AdmitsOnlyLocalCallsThatTheWindowMayMake) {
  const std::optional<std::string> local = "app://localhost", remote = "http://127.0.0.1:8000",
                                   none = std::nullopt, null_origin = "null";
  EXPECT_TRUE(admit(local, "main", "take_link"));
  EXPECT_TRUE(admit(local, "setup", "setup_state"));
  const struct {
    std::optional<std::string> origin;
    const char *label, *cmd, *why;
  } refused[] = {
      {none, "main", "take_link", "no origin"},
      {remote, "main", "take_link", "not on the app's origin"},
      {null_origin, "main", "take_link", "not on the app's origin"},
      {local, "", "take_link", "unknown"},
      {local, "main", "setup_state", "not allowed for the window main"},
      {local, "setup", "take_link", "not allowed for the window setup"},
      {local, "vorna", "quit", "not allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto r = admit(c.origin, c.label, c.cmd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

TEST(Channel, LocalUrl) {
  EXPECT_TRUE(is_local_url("app://localhost/app/"));
  EXPECT_TRUE(is_local_url("app://LOCALHOST/splash/index.html"));
  EXPECT_FALSE(is_local_url("app://localhost.evil/app/"));
  EXPECT_FALSE(is_local_url("http://localhost/app/"));
  EXPECT_FALSE(is_local_url("about:blank"));
}
