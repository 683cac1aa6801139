// Window material: the compositor calls for every build and setting (through a recording seam),
// the variable that picks it, and the diagnostic line when there is none.
#include "shell/material.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/startup.h"

using namespace vorna;
using namespace vorna::shell;

namespace {

// Stands in for the compositor and writes down each call in order, so a test can compare the whole
// sequence, including calls that should not have been made.
struct RecordingDwm : Dwm {
  std::vector<std::string> calls;
  // No case uses an attribute with the number -1, so by default every attribute call succeeds.
  int32_t fail_attribute = -1;
  bool have_accent = true;
  int32_t set_window_attribute(uint64_t, uint32_t attribute, int32_t value) override {
    calls.push_back("attr " + std::to_string(attribute) + "=" + std::to_string(value));
    // The call is recorded before its result is chosen, so a failing call still appears in
    // `calls`. The code 0x80070057 does not fit a positive int32_t; the cast makes it negative, as
    // failed HRESULTs are.
    return static_cast<int32_t>(attribute) == fail_attribute ? static_cast<int32_t>(0x80070057) : 0;
  }
  bool set_acrylic_accent(uint64_t) override {
    calls.push_back("accent");
    return have_accent;
  }
};

TEST(Material, EveryBuildAndSetting) {
  using V = std::vector<std::string>;
  // The builds sit on both sides of each limit: 22522 still gets attribute 1029 for mica while
  // 22523 already gets attribute 38, and 17763 takes the accent where 17134 gets nothing. Mica
  // sets attribute 20 first, and a failure there ends the attempt before the backdrop call.
  const struct {
    const char* name;
    std::string value;
    uint32_t build;
    int32_t fail;
    V calls;
    std::optional<std::string> reason;
  } cases[] = {
      {"mica, new build", "mica", 22621, -1, {"attr 20=1", "attr 38=2"}, std::nullopt},
      {"mica, first Windows 11", "mica", 22000, -1, {"attr 20=1", "attr 1029=1"}, std::nullopt},
      {"mica, last early build", "mica", 22522, -1, {"attr 20=1", "attr 1029=1"}, std::nullopt},
      {"mica, Windows 10", "mica", 19045, -1, {"attr 20=1"}, "Mica needs Windows 11"},
      {"mica, dark mode fails",
       "mica",
       22621,
       20,
       {"attr 20=1"},
       "DwmSetWindowAttribute(DWMWA_USE_IMMERSIVE_DARK_MODE) failed with 0x80070057"},
      {"mica, backdrop fails",
       "mica",
       22621,
       38,
       {"attr 20=1", "attr 38=2"},
       "DwmSetWindowAttribute(DWMWA_SYSTEMBACKDROP_TYPE) failed with 0x80070057"},
      {"acrylic, new build", "", 22523, -1, {"attr 38=3"}, std::nullopt},
      {"acrylic, early Windows 11", "acrylic", 22000, -1, {"accent"}, std::nullopt},
      {"acrylic, 1809", "", 17763, -1, {"accent"}, std::nullopt},
      {"acrylic, older Windows 10",
       "",
       17134,
       -1,
       {},
       "Acrylic needs Windows 10 version 1809 or newer"},
      {"leading blank is not mica", " mica", 22621, -1, {"attr 38=3"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so that calls do not add up from one to the next.
    RecordingDwm dwm;
    dwm.fail_attribute = c.fail;
    EXPECT_EQ(apply_windows_material(dwm, 0x1234, c.build, c.value), c.reason);
    EXPECT_EQ(dwm.calls, c.calls);
  }
  // Without a native handle the reason comes back before any compositor call, even on a build that
  // supports mica.
  RecordingDwm dwm;
  EXPECT_EQ(apply_windows_material(dwm, std::nullopt, 22621, "mica"),
            "the window has no native handle");
  EXPECT_TRUE(dwm.calls.empty());
  // Build 18362 takes the accent path; its false result is not turned into a reason.
  dwm.have_accent = false;
  EXPECT_EQ(apply_windows_material(dwm, 1, 18362, ""), std::nullopt)
      << "a missing function is silent";
}

// Case does not matter but blanks do: "NONE" gives None, while "none " with its trailing blank
// matches no name and falls back to Acrylic.
TEST(Material, VariableIsReadAfreshLowerCasedNotTrimmed) {
  const struct {
    const char* value;
    Material want;
  } cases[] = {{"None", Material::None},      {"NONE", Material::None},
               {"none ", Material::Acrylic},  {"MICA", Material::Mica},
               {" mica", Material::Acrylic},  {"", Material::Acrylic},
               {"acrylic", Material::Acrylic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("VORNA_WINDOW_EFFECT", c.value, 1);
    EXPECT_EQ(material_setting(), c.want);
  }
  unsetenv("VORNA_WINDOW_EFFECT");
  EXPECT_EQ(material_setting(), Material::Acrylic);
  // The window options follow the same variable: only a window that gets a material is made
  // transparent. Setting it after earlier reads also shows that the value is not cached.
  setenv("VORNA_WINDOW_EFFECT", "none", 1);
  EXPECT_FALSE(main_window_options().transparent);
  // Also leaves the environment without the variable for tests that run later in this process.
  unsetenv("VORNA_WINDOW_EFFECT");
  EXPECT_TRUE(main_window_options().transparent);
}

TEST(Material, DiagnosticLine) {
  std::ostringstream out;
  write_material_diagnostic(out, "Mica needs Windows 11");
  EXPECT_EQ(out.str(), "[Window] no material (Mica needs Windows 11); the chrome stays solid\n");
}

}  // namespace
