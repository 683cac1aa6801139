// Processes under Wine: hidden starts with captured output, detached starts, the process list,
// ending, and the sharing-violation test of a running executable.
#include <gtest/gtest.h>

#include "setup/running.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"
#include "win_fixtures.h"

namespace vorna {
namespace {

using system::windows::WindowsSystem;

// The process list that works under Wine too (its tasklist prints nothing).
WindowsSystem::Options toolhelp() { return {WindowsSystem::ProcessQuery::Toolhelp}; }

TEST(WinProcesses, RunHiddenCapturesOutputWithArgumentsIntact) {
  WindowsSystem system;
  const std::vector<std::string> args = {
      "args", "plain", "two words", "say \"hi\"", "end\\", "", "\u00e9t\u00e9 \u30c6\u30b9\u30c8"};
  const std::string out = system.run_hidden(wintest::helper_exe(), args);
  EXPECT_EQ(out, "plain\ntwo words\nsay \"hi\"\nend\\\n\n\u00e9t\u00e9 \u30c6\u30b9\u30c8\n");
  // A program that cannot start answers nothing.
  EXPECT_EQ(system.run_hidden("C:\\no\\such\\program.exe", {}), "");
}

TEST(WinProcesses, RunHiddenEndsAProgramPastItsLimit) {
  WindowsSystem system(toolhelp());
  wintest::TempFolder temp;
  const std::string exe = temp / "sleeper.exe";
  wintest::copy_file(wintest::helper_exe(), exe);
  // What it printed before the limit is the answer, and it no longer runs afterwards.
  EXPECT_EQ(system.run_hidden(exe, {"sleep", "60000"}, std::chrono::milliseconds(1500)),
            "started\n");
  EXPECT_TRUE(wintest::eventually([&] { return !system.process_running({"sleeper.exe"}); }));
}

TEST(WinProcesses, DetachedStartOutlivesItsParent) {
  WindowsSystem system;
  wintest::TempFolder temp;
  const std::string marker = temp / "outlived.txt";
  // The parent starts the child detached and ends; the child waits for that end, then writes.
  const std::string ids = system.run_hidden(wintest::helper_exe(), {"outlive", marker});
  const std::size_t blank = ids.find(' ');
  ASSERT_NE(blank, std::string::npos) << ids;
  const std::string parent = ids.substr(0, blank);
  const std::string child = ids.substr(blank + 1, ids.find('\n') - blank - 1);
  ASSERT_TRUE(wintest::eventually([&] { return !wintest::read_file(marker).empty(); }, 20000));
  EXPECT_EQ(wintest::read_file(marker), child + " outlived " + parent);
  // The parent is gone for good; the child ends on its own after writing.
  system::windows::UniqueHandle gone(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(parent))));
  EXPECT_TRUE(!gone || ::WaitForSingleObject(gone.get(), 0) == WAIT_OBJECT_0);
  // Starting what is not there fails with the system's text.
  auto missing = system.spawn_detached("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with("(os error 2)") ||
              missing.error().ends_with("(os error 3)"))
      << missing.error();
}

// The check answers what a start would: the system's text where the start fails, nothing where it
// works.
TEST(WinProcesses, ProgramCheckAnswersWhatTheStartWould) {
  WindowsSystem system;
  wintest::TempFolder temp;
  const std::string exe = temp / "VORNA.exe";
  wintest::copy_file(wintest::helper_exe(), exe);
  const std::string text = temp / "notes.exe";
  wintest::write_file(text, "not a program\r\n");
  EXPECT_TRUE(system.check_program(exe));
  EXPECT_TRUE(system.check_program("cmd"));  // a bare name, found as a command line finds it
  for (const std::string& program : {temp / "missing.exe", temp / "none\\below.exe"}) {
    SCOPED_TRACE(program);
    const Status checked = system.check_program(program);
    const auto started = system.spawn_detached(program, {});
    ASSERT_FALSE(checked);
    ASSERT_FALSE(started);
    EXPECT_EQ(checked.error(), started.error());
  }
  // Windows refuses a folder as access denied (Wine's start answers an invalid handle instead).
  const Status folder = system.check_program(temp.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().ends_with("(os error 5)")) << folder.error();
  EXPECT_FALSE(system.spawn_detached(temp.path(), {}));
  const Status not_a_program = system.check_program(text);
  ASSERT_FALSE(not_a_program);
  EXPECT_TRUE(not_a_program.error().ends_with("(os error 193)")) << not_a_program.error();
  const Status bare = system.check_program("vorna-no-such-program");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().ends_with("(os error 2)")) << bare.error();
}

TEST(WinProcesses, RunningExecutableIsInUseListedAndStopped) {
  WindowsSystem system(toolhelp());
  wintest::TempFolder temp;
  const std::string exe = temp / "VORNA.exe";
  const std::string idle = temp / "Idle.exe";
  wintest::copy_file(wintest::helper_exe(), exe);
  wintest::copy_file(wintest::helper_exe(), idle);

  EXPECT_FALSE(setup::executable_in_use(exe));
  EXPECT_FALSE(setup::executable_in_use(temp / "missing.exe"));
  EXPECT_FALSE(system.process_running({"VORNA.exe"}));

  auto id = system.spawn_detached(exe, {"sleep", "60000"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(wintest::eventually([&] { return setup::executable_in_use(exe); }));
  EXPECT_FALSE(setup::executable_in_use(idle));  // a copy of the same program that is not running
  EXPECT_TRUE(system.process_running({"other.exe", "vorna.EXE"}));
  EXPECT_EQ(system.find_processes({"VORNA.exe"}), std::vector<std::uint32_t>{*id});
  EXPECT_EQ(setup::processes_running(exe), std::vector<int>{static_cast<int>(*id)});
  EXPECT_TRUE(setup::processes_running(idle).empty());

  // Setup's stop: every copy ended, the file free again.
  EXPECT_TRUE(setup::stop_running_copies(exe));
  EXPECT_FALSE(setup::executable_in_use(exe));
  EXPECT_FALSE(system.process_running({"VORNA.exe"}));

  // The forced stop by image name ends it too: by the snapshot, and by `taskkill /F /IM`.
  for (const auto query :
       {WindowsSystem::ProcessQuery::Toolhelp, WindowsSystem::ProcessQuery::Commands}) {
    SCOPED_TRACE(query == WindowsSystem::ProcessQuery::Toolhelp ? "toolhelp" : "taskkill");
    ASSERT_TRUE(system.spawn_detached(exe, {"sleep", "60000"}));
    ASSERT_TRUE(wintest::eventually([&] { return system.process_running({"VORNA.exe"}); }));
    WindowsSystem(WindowsSystem::Options{query}).stop_processes({"other.exe", "VORNA.exe"}, true);
    EXPECT_TRUE(wintest::eventually([&] { return !system.process_running({"VORNA.exe"}); }));
  }
}

}  // namespace
}  // namespace vorna
