// The Windows registrars against the registry of the test prefix: what they write reads back as
// the forms the install writes, and launch at login goes on and off.
#include "desktop/windows/registrars.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "setup/windows_forms.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

namespace forms = setup::windows;
using system::RegistryRoot;
using system::windows::RegistryData;
using system::windows::WindowsRegistry;

// The path holds a space, an apostrophe and a letter outside ASCII, so the tests that store it
// exercise both the quoting and the conversion between UTF-8 and UTF-16.
const std::string kExe =
    "C:\\Users\\J\xc3\xb6rg O'Neil\\AppData\\Local\\Programs\\VORNA\\VORNA.exe";

// Each value of `table` as the registry holds it now.
void expect_stored(WindowsRegistry& registry, const std::vector<forms::RegistryValue>& table) {
  for (const auto& want : table) {
    auto got = registry.value(RegistryRoot::CurrentUser, want.key, want.name);
    // The ASSERT leaves only this helper: after a missing value the calling test goes on, already
    // marked as failed.
    ASSERT_TRUE(got) << want.key << " " << want.name;
    EXPECT_EQ(got->type, RegistryData::Type::Sz) << want.key << " " << want.name;
    EXPECT_EQ(got->text, want.text) << want.key << " " << want.name;
  }
}

// Splits a stored command the way Windows programs commonly read their command line, so a test can
// compare arguments and need not care how they were quoted.
std::vector<std::string> argv_of(const std::string& command) {
  int count = 0;
  // The call hands out the array and its strings as one block, which a single LocalFree releases.
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> argv(
      ::CommandLineToArgvW(system::windows::widen(command).c_str(), &count), &::LocalFree);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(system::windows::narrow(argv.get()[i]));
  return out;
}

TEST(SchemeRegistrar, WritesTheValuesTheInstallWrites) {
  // Clears what an earlier run may have left, so the values read back below can only come from
  // this call. The delete at the end is skipped when an ASSERT returns early.
  wintest::delete_raw_tree(false, forms::kSchemeKey);
  WindowsRegistry registry;
  auto done = register_scheme(registry, kExe, "com.vorna.desktop");
  ASSERT_TRUE(done) << done.error();
  const auto table = forms::scheme_registry(kExe, "com.vorna.desktop");
  // Without this check an empty table would let expect_stored pass, having compared nothing. The 4
  // is also the length of the prefix compared below.
  ASSERT_EQ(table.size(), 4u);
  expect_stored(registry, table);
  // The install's first values are these same ones.
  const auto install = forms::install_registry(forms::locations("C:\\L", "C:\\R"),
                                               {"com.vorna.desktop", "1.0", "V", "https://v"}, 0);
  // Both tables must name the same program to be equal, so the path comes from the same locations
  // the install's table is built from, not from kExe.
  const auto installed_exe = forms::locations("C:\\L", "C:\\R").installed_exe;
  EXPECT_EQ(std::vector(install.begin(), install.begin() + 4),
            forms::scheme_registry(installed_exe, "com.vorna.desktop"));
  // The open command starts this program with the link as its one argument.
  auto open = registry.string_value(RegistryRoot::CurrentUser,
                                    std::string(forms::kSchemeKey) + "\\shell\\open\\command", "");
  ASSERT_TRUE(open);
  EXPECT_EQ(argv_of(*open), (std::vector<std::string>{kExe, "%1"}));
  wintest::delete_raw_tree(false, forms::kSchemeKey);
}

TEST(SchemeRegistrar, TheLinksOfAStartComeFromItsOwnCommandLine) {
  wintest::TempFolder temp;
  const std::string out = temp / "links.txt";
  const std::string program = wintest::beside_this_program("instance_helper.exe");
  // CreateProcessW may write into its command line, so the line is kept in a string that can be
  // changed and is passed through data().
  std::wstring line = system::windows::widen(
      system::windows::command_line(program, {"--links", out, "vorna://open?q=a%20b", "--autostart",
                                              "VORNA:b", "vorna", "C:\\x\\vorna:a"}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(system::windows::widen(program).c_str(), line.data(), nullptr,
                               nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  system::windows::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  // Starts as a failure, so a code that could not be read does not pass for success.
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);
  // Two of the five candidates come through, in their order. The scheme matches in either case,
  // but it needs its colon ("vorna" is left out) and must start the argument ("C:\x\vorna:a" is
  // left out).
  EXPECT_EQ(wintest::read_file(out), "vorna://open?q=a%20b\nVORNA:b\n");
}

// Both values lie in the current user's registry and outlive a test, so they are cleared before
// and after each one.
class AutostartRegistrar : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    (void)registry.delete_value(forms::kRunKey, forms::kRunValue);
    (void)registry.delete_value(forms::kStartupApprovedKey, forms::kRunValue);
  }
  // Reads the registry directly, so enable() and disable() are checked by what they store and not
  // only by what is_enabled() says.
  std::optional<RegistryData> run_value() {
    return registry.value(RegistryRoot::CurrentUser, forms::kRunKey, forms::kRunValue);
  }
  // Must stay above autostart: members are built in the order of their declaration, and autostart
  // is built from this one.
  WindowsRegistry registry;
  WindowsAutostart autostart{registry, kExe};
};

TEST_F(AutostartRegistrar, EnableAndDisableGoBothWays) {
  // The fallback is the opposite of the expected answer, here and below, so an error from
  // is_enabled() fails the check too.
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  ASSERT_TRUE(autostart.enable());
  ASSERT_TRUE(autostart.enable());  // a second enable writes the same
  EXPECT_EQ(autostart.is_enabled().value_or(false), true);
  expect_stored(registry, {forms::autostart_registry(kExe)});
  auto stored = run_value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(argv_of(stored->text), (std::vector<std::string>{kExe, "--autostart"}));

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(run_value());
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  EXPECT_TRUE(autostart.disable());  // nothing there: done
}

TEST_F(AutostartRegistrar, AnEntryOfAnotherProgramIsNotOurs) {
  // The value has our name and the right argument but another path, so is_enabled() has to compare
  // the command; finding the value there is not enough.
  wintest::set_raw_value(false, forms::kRunKey, forms::kRunValue, wintest::RawType::Sz,
                         "\"C:\\Old\\VORNA.exe\" --autostart");
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value_or(false), true);
}

TEST_F(AutostartRegistrar, EnableUndoesTheStartupManagersSwitchOff) {
  // What the startup manager keeps for a value switched off there (here as a string: only its
  // presence matters to us).
  wintest::set_raw_value(false, forms::kStartupApprovedKey, forms::kRunValue, wintest::RawType::Sz,
                         "off");
  // Windows keeps the switch-off apart from the run value, so writing the run value alone would
  // leave the program switched off at login.
  ASSERT_TRUE(autostart.enable());
  EXPECT_FALSE(
      registry.value(RegistryRoot::CurrentUser, forms::kStartupApprovedKey, forms::kRunValue));
}

}  // namespace
}  // namespace vorna::desktop::windows
