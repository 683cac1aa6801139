/*
 * Checks the decisions a program takes as it starts: the browser arguments it puts in its
 * environment, the run mode its command line selects, whether it is the installed copy, a build
 * step run on a large stack, and the name to start it again by. The argument and mode rules are
 * checked from tables, with SCOPED_TRACE naming the failing row. The rest works on real process
 * state: environment variables, temporary folders, links and a child process seen through /proc.
 */
#include "shell/entry.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/file.h"
#include "support/support.h"

using namespace vorna::shell;

// The expected values fit appending a space and the switch first, then trimming the whole: "--foo
// \n" keeps its trailing blanks because they end up inside the result. A value that is not UTF-8
// is dropped entirely, not repaired.
TEST(BrowserArgs, RewritesTheVariable) {
  const struct {
    const char* name;
    std::optional<std::string> current;
    std::string want;
  } cases[] = {
      {"unset", std::nullopt, "--autoplay-policy=no-user-gesture-required"},
      {"empty", "", "--autoplay-policy=no-user-gesture-required"},
      {"user value", "--foo=1", "--foo=1 --autoplay-policy=no-user-gesture-required"},
      {"surrounding white space", " \t--foo \n",
       "--foo \n --autoplay-policy=no-user-gesture-required"},
      {"only white space", " \t ", "--autoplay-policy=no-user-gesture-required"},
      {"not UTF-8", std::string("--x=\xff"), "--autoplay-policy=no-user-gesture-required"},
      {"UTF-8 kept", "--lang=\xC3\xA9",
       "--lang=\xC3\xA9 --autoplay-policy=no-user-gesture-required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_browser_args(c.current), c.want);
  }
}

TEST(BrowserArgs, AppliesToTheProcess) {
  setenv(kBrowserArgsVariable, "  --a ", 1);
  apply_browser_args();
  // Two spaces are expected: the one that ended "  --a " and the separator before the switch.
  EXPECT_STREQ(getenv(kBrowserArgsVariable), "--a  --autoplay-policy=no-user-gesture-required");
  // Without this the second call would append to the first call's result instead of starting from
  // an absent variable.
  unsetenv(kBrowserArgsVariable);
  apply_browser_args();
  EXPECT_STREQ(getenv(kBrowserArgsVariable), "--autoplay-policy=no-user-gesture-required");
}

// Precedence is uninstall, silent, setup, then Setup for a copy that is not installed, else
// Application. Switches match as whole, case-sensitive arguments, wherever they stand, the first
// argument included.
TEST(RunMode, FirstMatchingRuleWins) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    V args;
    bool installed;
    RunMode want;
  } cases[] = {
      {"installed, no switch", {"/p/vorna"}, true, RunMode::Application},
      {"installed, deep link", {"/p/vorna", "vorna://x"}, true, RunMode::Application},
      {"not installed", {"/dl/vorna"}, false, RunMode::Setup},
      {"--setup when installed", {"/p/vorna", "--setup"}, true, RunMode::Setup},
      {"--silent", {"/p/vorna", "--silent"}, true, RunMode::SilentInstall},
      {"/S", {"/p/vorna", "/S"}, false, RunMode::SilentInstall},
      {"--uninstall", {"/p/vorna", "--uninstall"}, true, RunMode::Uninstall},
      {"--uninstall beats --silent and --setup",
       {"x", "--setup", "--silent", "--uninstall"},
       true,
       RunMode::Uninstall},
      {"--silent beats --setup", {"x", "--setup", "/S"}, true, RunMode::SilentInstall},
      {"other case selects nothing",
       {"x", "--Uninstall", "--SILENT", "/s", "--Setup"},
       true,
       RunMode::Application},
      {"attached value selects nothing",
       {"x", "--uninstall=1", "--silent=yes", "--setup "},
       true,
       RunMode::Application},
      {"the program path is scanned too", {"--uninstall"}, true, RunMode::Uninstall},
      {"--after-setup and --autostart are not modes",
       {"x", "--after-setup", "--autostart"},
       true,
       RunMode::Application},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_run_mode(c.args, c.installed), c.want);
  }
}

TEST(InstalledCopy, ComparesCanonicalPaths) {
  vorna::support::TempDir tmp("entry");
  const std::string dir = tmp.str();
  // Set before installed_exe_path() is called, since the expected path lies under this folder.
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  std::string installed = installed_exe_path();
  EXPECT_EQ(installed, dir + "/Programs/VORNA/vorna");
  // Has to run before the file is created below: a missing installed file must give false.
  EXPECT_FALSE(is_installed_copy(running_exe_path(), installed)) << "nothing installed";
  ASSERT_TRUE(vorna::fs::create_directories(vorna::fs::parent_path(installed)));
  std::ofstream(installed) << "x";
  std::string other = dir + "/copy";
  std::ofstream(other) << "x";
  ASSERT_EQ(symlink(installed.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_TRUE(is_installed_copy(installed, installed));
  EXPECT_TRUE(is_installed_copy(dir + "/link", installed));
  EXPECT_TRUE(is_installed_copy(dir + "/Programs/./VORNA/../VORNA/vorna", installed));
  EXPECT_FALSE(is_installed_copy(other, installed))
      << "same bytes elsewhere is not the installed copy";
  unsetenv("LOCALAPPDATA");
}

TEST(LargeStack, BuildsOnAnEightMebibyteStackAndReportsFailure) {
  size_t stack = 0;
  // The attributes are read inside the callback because pthread_self() names the thread that runs
  // it. The size check afterwards relies on the callback having finished when the call returns.
  EXPECT_EQ(build_on_large_stack([&] {
              pthread_attr_t attr;
              pthread_getattr_np(pthread_self(), &attr);
              pthread_attr_getstacksize(&attr, &stack);
              pthread_attr_destroy(&attr);
            }),
            0);
  EXPECT_GE(stack, 8u << 20);
  testing::internal::CaptureStderr();
  // The exception must not escape: it becomes the result 101, with its text on stderr.
  EXPECT_EQ(build_on_large_stack([] { throw std::runtime_error("broken capability table"); }), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("broken capability table"),
            std::string::npos);
}

// A running program whose file an update replaced is started again by its name, where the new
// copy is: the link's " (deleted)" is not part of that name. A file truly named so stays itself.
TEST(InstalledCopy, TheProgramByNameAfterItsFileWasReplaced) {
  vorna::support::TempDir tmp("entry");
  const std::string dir = tmp.str();
  const std::string program = dir + "/vorna";
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string link = "/proc/" + std::to_string(child) + "/exe";
  // Until execl succeeds, the link still names the test binary, so the swap must wait for it to
  // show the copied program.
  ASSERT_TRUE(vorna::support::eventually(
      [&] { return std::filesystem::read_symlink(link).string() == program; }));
  // The update's swap: a new copy renamed over the running one.
  std::ofstream(dir + "/vorna.new") << "new copy";
  // Rename changes only the directory entry; the child keeps running the old file, whose link then
  // gains the suffix.
  ASSERT_EQ(::rename((dir + "/vorna.new").c_str(), program.c_str()), 0);
  // Read while the child lives, since its /proc entry goes once it is reaped.
  const std::string reads = std::filesystem::read_symlink(link).string();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(reads, program + " (deleted)");
  EXPECT_EQ(program_by_name(reads), program);
  EXPECT_EQ(program_by_name(program), program);

  const std::string named = dir + "/odd (deleted)";
  // The file must exist: its name has the same form as the link text above, and only its presence
  // on disk tells the two apart.
  std::ofstream(named) << "x";
  EXPECT_EQ(program_by_name(named), named) << "a file of that name is what it names";
}
