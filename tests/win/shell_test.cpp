// The shell's side under Wine: known folders, the build number, shortcuts, the PowerShell runner,
// the activation manager and the compositor calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "setup/windows/windows_setup.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"
#include "win_fixtures.h"

namespace vorna {
namespace {

namespace win = system::windows;
namespace forms = setup::windows;

bool is_folder(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WinShell, KnownFoldersAreExistingAbsoluteFolders) {
  const struct {
    win::KnownFolder folder;
    const char* name;
  } cases[] = {{win::KnownFolder::LocalAppData, "LocalAppData"},
               {win::KnownFolder::RoamingAppData, "RoamingAppData"},
               {win::KnownFolder::Desktop, "Desktop"},
               {win::KnownFolder::ProgramFiles, "ProgramFiles"},
               {win::KnownFolder::Temp, "Temp"}};
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = win::known_folder(c.folder);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
    EXPECT_NE(path->back(), '\\') << *path;
    EXPECT_TRUE(is_folder(*path)) << *path;
    EXPECT_EQ(std::ranges::count(seen, *path), 0) << *path;
    seen.push_back(*path);
  }
  // The seam answers the same folders, and they agree with the environment Windows sets.
  win::WindowsSystem system;
  EXPECT_EQ(system.local_app_data(), win::known_folder(win::KnownFolder::LocalAppData));
  EXPECT_EQ(system.program_files(), win::known_folder(win::KnownFolder::ProgramFiles));
  EXPECT_TRUE(win::WindowsRegistry().subkeys(system::RegistryRoot::CurrentUser, "Software"));
  const auto env_local = system.env("LOCALAPPDATA");
  ASSERT_TRUE(env_local);
  EXPECT_TRUE(::CompareStringOrdinal(win::widen(*env_local).c_str(), -1,
                                     win::widen(*system.local_app_data()).c_str(), -1,
                                     TRUE) == CSTR_EQUAL);
  EXPECT_EQ(system.env("VORNA_SURELY_NOT_SET"), std::nullopt);
}

TEST(WinShell, BuildNumberIsTheSystemsOwn) {
  const std::uint32_t build = win::build_number();
  EXPECT_GT(build, 0u);
  // The registry names the same build (the compatibility shims do not touch either).
  const auto recorded = win::WindowsRegistry().string_value(
      system::RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
      "CurrentBuildNumber");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(std::to_string(build), *recorded);
}

TEST(WinShell, ShortcutsAreWrittenAndTheirTargetsReadBack) {
  wintest::TempFolder temp;
  const auto where = forms::locations(temp / "Local", temp / "Roaming");
  wintest::write_file(where.installed_exe, "MZ");
  const std::string desktop = temp / "Desktop \u00e9";
  ASSERT_TRUE(::CreateDirectoryW(win::widen(desktop).c_str(), nullptr));
  wintest::write_file(where.start_menu_shortcut + ".keep", "");  // the Start Menu folder exists

  ASSERT_TRUE(forms::make_shortcut_files(where, desktop));
  for (const auto& lnk : {where.start_menu_shortcut, forms::desktop_shortcut(desktop)}) {
    SCOPED_TRACE(lnk);
    auto target = win::shortcut_target(lnk);
    ASSERT_TRUE(target) << target.error();
    EXPECT_TRUE(::CompareStringOrdinal(win::widen(*target).c_str(), -1,
                                       win::widen(where.installed_exe).c_str(), -1,
                                       TRUE) == CSTR_EQUAL)
        << *target;
  }
  // Without a Desktop folder only the Start Menu shortcut is made.
  ASSERT_TRUE(::DeleteFileW(win::widen(forms::desktop_shortcut(desktop)).c_str()));
  ASSERT_TRUE(forms::make_shortcut_files(where, std::nullopt));
  EXPECT_FALSE(win::WindowsSystem().is_file(forms::desktop_shortcut(desktop)));

  auto missing = win::shortcut_target(temp / "none.lnk");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("IPersistFile::Load failed: HRESULT 0x"))
      << missing.error();
  auto unwritable =
      forms::make_shortcut_files(forms::locations(temp / "L", temp / "no\\such"), std::nullopt);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("could not create the shortcuts (IPersistFile::Save"))
      << unwritable.error();
}

// Wine's powershell prints nothing and makes nothing: the runner must notice and not hang.
TEST(WinShell, SilentPowerShellMeansNoDesktopAndNoShortcuts) {
  win::WindowsSystem system;
  wintest::TempFolder temp;
  const auto where = forms::locations(temp / "Local", temp / "Roaming");
  EXPECT_EQ(forms::run_powershell(system, "Write-Output 'alive'"), "");
  EXPECT_EQ(forms::desktop_folder(system), std::nullopt);
  auto made = forms::make_shortcuts(system, where, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "could not create the shortcuts");
}

TEST(WinShell, ActivationAndAccentAnswerTheSystemsRefusals) {
  win::WindowsSystem system;
  const auto activation = system.activate_application("TradingView.Desktop_x!App", "");
  // Wine has no activation manager; Windows without the package refuses at the second stage.
  EXPECT_NE(activation.stage, system::Activation::Stage::Started);
  EXPECT_GE(activation.hresult, 0x80000000u);

  // No window at this handle: no accent is set on anything. (Wine's DwmSetWindowAttribute answers
  // S_OK to any handle, so that call's answer shows nothing here.)
  EXPECT_FALSE(win::set_acrylic_accent(0x12345678));
}

}  // namespace
}  // namespace vorna
