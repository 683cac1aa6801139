// What installing on Windows writes and runs, read as text, and the runtime check's flow over a
// registry in memory and recorded steps.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

#include "setup/running.h"
#include "setup/runtime.h"
#include "setup/windows_forms.h"
#include "support/support.h"
#include "system/system.h"

namespace vorna::setup {
namespace {

using system::MemoryRegistry;
using system::RegistryRoot;
using windows::RegistryValue;

// The second folder ends in a backslash and the first does not, yet both are joined with exactly
// one. An unset variable leaves a relative path without a leading backslash.
TEST(WindowsLocations, FromTheEnvironmentAndWithoutIt) {
  const auto set =
      windows::locations("C:\\Users\\ann\\AppData\\Local", "C:\\Users\\ann\\AppData\\Roaming\\");
  EXPECT_EQ(set.install_folder, "C:\\Users\\ann\\AppData\\Local\\Programs\\VORNA");
  EXPECT_EQ(set.installed_exe, "C:\\Users\\ann\\AppData\\Local\\Programs\\VORNA\\VORNA.exe");
  EXPECT_EQ(
      set.start_menu_shortcut,
      "C:\\Users\\ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\VORNA.lnk");
  const auto unset = windows::locations(std::nullopt, std::nullopt);
  EXPECT_EQ(unset.install_folder, "Programs\\VORNA");
  EXPECT_EQ(unset.installed_exe, "Programs\\VORNA\\VORNA.exe");
  EXPECT_EQ(unset.start_menu_shortcut, "Microsoft\\Windows\\Start Menu\\Programs\\VORNA.lnk");
  EXPECT_EQ(windows::desktop_shortcut("D:\\Desk"), "D:\\Desk\\VORNA.lnk");
}

TEST(PowerShell, LiteralsKeepEveryQuoteInside) {
  // Each kind of single quote is doubled with itself and the whole is wrapped in plain quotes: two
  // quotes become four, plus the outer two, six in all. A byte that is not UTF-8 turns into
  // U+FFFD, the three bytes EF BF BD.
  const struct {
    const char *text, *want;
  } cases[] = {
      {"C:\\Users\\O'Neil\\x", "'C:\\Users\\O''Neil\\x'"},
      {"''", "''''''"},
      {"", "''"},
      // PowerShell ends a single-quoted literal at the typographic quotes too.
      {"a\u2019; calc; \u2018b", "'a\u2019\u2019; calc; \u2018\u2018b'"},
      {"\u201a\u201b", "'\u201a\u201a\u201b\u201b'"},
      {"\u201c\"", "'\u201c\"'"},  // double quotes mean nothing inside single quotes
      {"bad\xff", "'bad\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(windows::ps_literal(c.text), c.want);
  }
  // The script travels as one argument after -Command, so it needs no quoting for a command line
  // at this level.
  const auto call = windows::powershell("Get-Date");
  EXPECT_EQ(call.program, "powershell");
  EXPECT_EQ(call.args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}));
}

TEST(PowerShell, TheScriptsWordForWord) {
  // The apostrophe in the user name runs through every path, so a place where a script forgot to
  // quote would show.
  const auto where = windows::locations("C:\\Users\\O'Neil\\AppData\\Local",
                                        "C:\\Users\\O'Neil\\AppData\\Roaming");
  // Written as it appears inside a PowerShell literal, with the apostrophe already doubled;
  // `where` holds the plain path.
  const std::string exe = "C:\\Users\\O''Neil\\AppData\\Local\\Programs\\VORNA\\VORNA.exe";
  const std::string folder = "C:\\Users\\O''Neil\\AppData\\Local\\Programs\\VORNA";
  const std::string menu =
      "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Neil\\AppData\\"
      "Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\VORNA.lnk'); $s.TargetPath = '" +
      exe + "'; $s.WorkingDirectory = '" + folder + "'; $s.IconLocation = '" + exe +
      ",0'; $s.Description = 'VORNA'; $s.Save();";
  const std::string desk =
      "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('D:\\O''Neil\\Desktop\\VORNA."
      "lnk'); $s.TargetPath = '" +
      exe + "'; $s.WorkingDirectory = '" + folder + "'; $s.IconLocation = '" + exe +
      ",0'; $s.Description = 'VORNA'; $s.Save();";
  // An unknown desktop folder and an empty one are treated alike: only the start menu shortcut is
  // written.
  EXPECT_EQ(windows::shortcuts_script(where, std::nullopt), menu);
  EXPECT_EQ(windows::shortcuts_script(where, std::string()), menu);
  // Both shortcuts reuse the variable $s, which works because the first is saved before the second
  // is created; a single space joins the two parts.
  EXPECT_EQ(windows::shortcuts_script(where, "D:\\O'Neil\\Desktop"), menu + " " + desk);
  // Processes are picked by their full path rather than by name, so a program of the same name in
  // another folder keeps running.
  EXPECT_EQ(windows::stop_script(where.installed_exe),
            "Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq '" + exe +
                "' } | Stop-Process -Force");
  EXPECT_EQ(windows::desktop_folder_script(), "[Environment]::GetFolderPath('Desktop')");
}

TEST(WindowsRegistry, TheValuesInTheOrderTheyAreWritten) {
  const auto where = windows::locations("C:\\L", "C:\\R");
  // These values come back below in the protocol's description, DisplayVersion, Publisher and
  // URLInfoAbout, while DisplayName stays VORNA whatever the identity says.
  const windows::Identity who{"com.example.desktop", "0.3.5", "Example Ltd", "https://example.com"};
  const auto values = windows::install_registry(where, who, 20'000'000);
  using T = RegistryValue::Type;
  // The quotes belong to the value, because an installation path may contain spaces and Windows
  // would otherwise split the command there.
  const std::string exe = "\"C:\\L\\Programs\\VORNA\\VORNA.exe\"";
  const std::string record = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VORNA";
  // The order is part of the expectation, as the lists are compared index by index. Windows puts
  // the opened link in place of %1. The size is in whole KiB: 20,000,000 / 1024 = 19531.25,
  // rounded down to 19531.
  const std::vector<RegistryValue> want{
      {"Software\\Classes\\vorna", "", T::Sz, "URL:com.example.desktop protocol", 0},
      {"Software\\Classes\\vorna", "URL Protocol", T::Sz, "", 0},
      {"Software\\Classes\\vorna\\DefaultIcon", "", T::Sz, exe + ",0", 0},
      {"Software\\Classes\\vorna\\shell\\open\\command", "", T::Sz, exe + " \"%1\"", 0},
      {record, "DisplayName", T::Sz, "VORNA", 0},
      {record, "DisplayIcon", T::Sz, exe, 0},
      {record, "DisplayVersion", T::Sz, "0.3.5", 0},
      {record, "Publisher", T::Sz, "Example Ltd", 0},
      {record, "InstallLocation", T::Sz, "\"C:\\L\\Programs\\VORNA\"", 0},
      {record, "UninstallString", T::Sz, exe + " --uninstall", 0},
      {record, "URLInfoAbout", T::Sz, "https://example.com", 0},
      {record, "NoModify", T::Dword, "", 1},
      {record, "NoRepair", T::Dword, "", 1},
      {record, "EstimatedSize", T::Dword, "", 19531},
  };
  // The loop indexes both lists, so a difference in length has to end the test first.
  ASSERT_EQ(values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key + " " + want[i].name);
    EXPECT_EQ(values[i], want[i]);
  }
  EXPECT_EQ(windows::estimated_size_kib(std::nullopt), 0u);
  EXPECT_EQ(windows::estimated_size_kib(1023), 0u);
  EXPECT_EQ(windows::estimated_size_kib(1024), 1u);
  // 2^50 bytes are 2^40 KiB, more than a DWORD can hold; the answer is then 0, the same as for an
  // unknown size.
  EXPECT_EQ(windows::estimated_size_kib(std::uint64_t{1} << 50), 0u) << "beyond 32 bits";
}

TEST(Runtime, PresentAtTheFirstPlaceWithARealVersion) {
  const std::string key(kRuntimeClientKey);
  // The three places looked at: the machine key as 32-bit programs see it on 64-bit Windows, the
  // plain machine key, and the user's own key.
  const std::string wow = "SOFTWARE\\WOW6432Node\\" + key, machine = "SOFTWARE\\" + key,
                    user = "Software\\" + key;
  const struct {
    const char* name;
    std::vector<std::tuple<RegistryRoot, std::string, std::string>> pv;
    bool present;
  } cases[] = {
      {"nothing", {}, false},
      {"user only", {{RegistryRoot::CurrentUser, user, "120.0.1"}}, true},
      {"machine 32-bit view", {{RegistryRoot::LocalMachine, wow, "120.0.1"}}, true},
      {"a leftover 0.0.0.0 everywhere",
       {{RegistryRoot::LocalMachine, wow, "0.0.0.0"},
        {RegistryRoot::LocalMachine, machine, "0.0.0.0"},
        {RegistryRoot::CurrentUser, user, ""}},
       false},
      {"a leftover, then a real one",
       {{RegistryRoot::LocalMachine, wow, "0.0.0.0"}, {RegistryRoot::CurrentUser, user, "121.0"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so no entry of an earlier one can make the runtime look
    // present.
    MemoryRegistry registry;
    for (const auto& [root, path, value] : c.pv) registry.set_string(root, path, "pv", value);
    EXPECT_EQ(runtime_present(registry), c.present);
  }
}

// Codes up to 0x7fffffff are shown in decimal; from 0x80000000 on, where Windows failure codes
// have their top bit set, they are shown in hexadecimal.
TEST(Runtime, ExitCodesAndTexts) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(1602), "exit code: 1602");
  EXPECT_EQ(exit_code_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(0x80070005), "exit code: 0x80070005");
  EXPECT_EQ(exit_code_text(0xffffffff), "exit code: 0xffffffff");
  EXPECT_EQ(runtime_prompt_text(),
            "VORNA needs the Microsoft WebView2 runtime, which Windows uses to draw the app. Setup "
            "will install it now \xE2\x80\x94 about a minute \xE2\x80\x94 and then continue.");
  EXPECT_EQ(runtime_failed_text("no route", "https://example.com/rt"),
            "The WebView2 runtime could not be installed (no route). Install it from "
            "https://example.com/rt and run VORNA Setup again.");
}

// Steps that record what they were asked and answer as told.
struct Recorded {
  // One entry for each step in the order of the calls, so comparing the whole list also proves
  // which steps did not happen.
  std::vector<std::string> log;
  bool accept = true;
  // Every step succeeds unless a test says otherwise, so a case sets only what goes wrong in it.
  Status download = ok(), verify = ok();
  Result<std::uint32_t> exit_code = 0u;
  // Called after the run is logged and before its exit code is returned, which lets a test change
  // the registry as a real installer would meanwhile.
  std::function<void()> while_running;
  // The lambdas hold a pointer to this object, so it has to outlive the returned steps and stay
  // where it is. The tests pass the steps on as a temporary and read `log` afterwards.
  RuntimeSteps steps() {
    RuntimeSteps s;
    s.temp_folder = "C:\\T\\";
    s.download_page = "https://example.com/rt";
    s.ask = [this](const std::string&) {
      log.push_back("ask");
      return accept;
    };
    s.show_error = [this](const std::string& text) { log.push_back("box " + text); };
    s.download = [this](const std::string& path) {
      log.push_back("download " + path);
      return download;
    };
    s.verify = [this](const std::string& path) {
      log.push_back("verify " + path);
      return verify;
    };
    s.run = [this](const std::string& path, const std::vector<std::string>& args) {
      // at() throws if fewer than two arguments are passed, so a call without both switches cannot
      // go unnoticed.
      log.push_back("run " + path + " " + args.at(0) + " " + args.at(1));
      if (while_running) while_running();
      return exit_code;
    };
    s.remove = [this](const std::string& path) { log.push_back("remove " + path); };
    return s;
  }
};

TEST(Runtime, EnsureAsksInstallsAndExplainsFailures) {
  // The temporary folder given by `steps`, which already ends in a backslash, followed by the
  // installer's file name.
  const std::string file = "C:\\T\\MicrosoftEdgeWebview2Setup.exe";
  const std::string user = "Software\\" + std::string(kRuntimeClientKey);
  {
    SCOPED_TRACE("present: nothing asked");
    MemoryRegistry registry;
    registry.set_string(RegistryRoot::CurrentUser, user, "pv", "120.0");
    Recorded r;
    EXPECT_TRUE(ensure_runtime(registry, r.steps()));
    EXPECT_TRUE(r.log.empty());
  }
  {
    SCOPED_TRACE("declined: nothing downloaded");
    MemoryRegistry registry;
    Recorded r;
    r.accept = false;
    EXPECT_FALSE(ensure_runtime(registry, r.steps()));
    EXPECT_EQ(r.log, (std::vector<std::string>{"ask"}));
  }
  {
    SCOPED_TRACE("installed");
    MemoryRegistry registry;
    Recorded r;
    // The registry is still empty after the run, so an exit code of 0 is enough for success by
    // itself.
    EXPECT_TRUE(ensure_runtime(registry, r.steps()));
    EXPECT_EQ(r.log,
              (std::vector<std::string>{"ask", "download " + file, "verify " + file,
                                        "run " + file + " /silent /install", "remove " + file}));
  }
  {
    SCOPED_TRACE("a non-zero exit, but the runtime came: success");
    MemoryRegistry registry;
    Recorded r;
    // The code alone would mean failure; the entry written during the run decides, so the registry
    // must be looked at again after the installer ends.
    r.exit_code = 0x80070005u;
    r.while_running = [&] { registry.set_string(RegistryRoot::CurrentUser, user, "pv", "1.0"); };
    EXPECT_TRUE(ensure_runtime(registry, r.steps()));
  }
  {
    SCOPED_TRACE("a non-zero exit and no runtime");
    MemoryRegistry registry;
    Recorded r;
    r.exit_code = 0x80070005u;
    EXPECT_FALSE(ensure_runtime(registry, r.steps()));
    EXPECT_EQ(r.log.back(),
              "box The WebView2 runtime could not be installed (the runtime installer answered "
              "exit code: 0x80070005). Install it from https://example.com/rt and run VORNA Setup "
              "again.");
  }
  {
    SCOPED_TRACE("offline: the client's text in the box");
    MemoryRegistry registry;
    Recorded r;
    r.download = fail("Could not resolve host: go.example");
    EXPECT_FALSE(ensure_runtime(registry, r.steps()));
    // Ask, download and the error box: after a failed download nothing is verified, run or
    // removed.
    EXPECT_EQ(r.log.size(), 3u);
    EXPECT_NE(r.log.back().find("(Could not resolve host: go.example)"), std::string::npos);
  }
  {
    SCOPED_TRACE("a download that is not the signed program is removed, never run");
    MemoryRegistry registry;
    Recorded r;
    r.verify = fail("the runtime installer is not signed by its maker");
    EXPECT_FALSE(ensure_runtime(registry, r.steps()));
    // The removal comes before the box, so the rejected file is already gone while the user reads
    // the message.
    EXPECT_EQ(r.log, (std::vector<std::string>{
                         "ask", "download " + file, "verify " + file, "remove " + file,
                         "box The WebView2 runtime could not be installed (the runtime installer "
                         "is not signed by its maker). Install it from https://example.com/rt and "
                         "run VORNA Setup again."}));
  }
  {
    SCOPED_TRACE("a start that fails leaves the file");
    MemoryRegistry registry;
    Recorded r;
    // An error in place of an exit code means that the installer did not start at all, unlike the
    // cases above where it ran and answered a number.
    r.exit_code = fail("Access is denied. (os error 5)");
    EXPECT_FALSE(ensure_runtime(registry, r.steps()));
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                            [](const std::string& l) { return l.starts_with("remove"); }),
              0);
  }
}

TEST(RunningCopies, TheStopWaitsFortyChecksAtMost) {
  // One check comes before the ending. With 4 busy checks, the first leads to the ending, the next
  // three are each followed by a pause, and the fifth finds the file free: 3 pauses. With -1 the
  // wait gives up after 40 pauses of 200 ms, 8 seconds in real use.
  const struct {
    const char* name;
    int busy_checks;  // how many in-use checks answer yes (-1: always)
    bool ended, stopped;
    int sleeps;
  } cases[] = {
      {"not running: nothing is ended", 0, false, true, 0},
      {"ends at once", 1, true, true, 0},
      {"ends after three pauses", 4, true, true, 3},
      {"never ends", -1, true, false, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int checks = 0, sleeps = 0;
    bool ended = false;
    // The steps are given by position: the in-use check, the ending, the pause. No real time
    // passes, since the pause is only counted.
    const auto stopped = stop_running_copies(StopSteps{
        [&] { return c.busy_checks < 0 || checks++ < c.busy_checks; },
        [&] { ended = true; },
        [&](std::chrono::milliseconds pause) {
          EXPECT_EQ(pause, std::chrono::milliseconds(200));
          ++sleeps;
        },
    });
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(bool(stopped), c.stopped);
    if (!stopped) {
      EXPECT_EQ(stopped.error(), kStillOpenText);
    }
  }
}

TEST(RunningCopies, FoundByTheirFileAndEnded) {
  support::TempDir dir("running");
  const std::string exe = (dir.path() / "vorna").string();
  const std::string other = (dir.path() / "other").string();
  // Two separate copies of a real program: the same contents in different files, so a match has to
  // be made by file and not by what is in it.
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::copy_file("/bin/sleep", other);
  EXPECT_FALSE(executable_in_use(exe));
  EXPECT_FALSE(executable_in_use((dir.path() / "missing").string()));
  auto start = [](const std::string& program) {
    const pid_t pid = ::fork();
    // If the exec fails, the child must leave by _exit; otherwise it would carry on as a second
    // copy of this test.
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t ours = start(exe), theirs = start(other);
  ASSERT_TRUE(support::eventually([&] { return executable_in_use(exe); }));
  // The file is in use from the start of the exec, and the process names it a moment later, once
  // the exec has replaced the forked program (slow for a large instrumented one).
  ASSERT_TRUE(support::eventually([&] { return processes_running(exe) == std::vector<int>{ours}; }))
      << testing::PrintToString(processes_running(exe));
  // Found by the file, whatever path names it.
  const std::string link = (dir.path() / "link").string();
  std::filesystem::create_symlink(exe, link);
  // The link has another name but leads to the same file, so the same single process must be
  // found.
  EXPECT_EQ(processes_running(link), std::vector<int>{ours});

  ASSERT_TRUE(stop_running_copies(exe));
  int status = 0;
  // The test is the parent, so the ended process stays as a zombie until it is collected here; the
  // status then tells how it ended.
  ASSERT_EQ(::waitpid(ours, &status, 0), ours);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(executable_in_use(exe));
  EXPECT_TRUE(executable_in_use(other)) << "another program is left alone";
  ::kill(theirs, SIGKILL);
  ::waitpid(theirs, &status, 0);
}

// The installed copy installing itself again: its own program file does not count as in use, a
// second process running the same file does.
// Other runs of this test program (ctest runs them side by side) share its file: the checks run in
// a private copy of it.
TEST(RunningCopies, ThisProcessDoesNotCountItself) {
  // The outer run copies the program, starts the copy with the variable set and a filter for this
  // one test, and returns. The copy finds the variable and goes on to the real checks below, so it
  // does not copy itself again.
  if (!std::getenv("VORNA_PRIVATE_COPY")) {
    support::TempDir dir("own");
    const auto copy = dir / "setup_test";
    std::filesystem::copy_file("/proc/self/exe", copy);
    const std::string command = "VORNA_PRIVATE_COPY=1 '" + copy.string() +
                                "' --gtest_filter=RunningCopies.ThisProcessDoesNotCountItself";
    // The copy's exit code is 0 only if its checks passed, which is how a failure in there reaches
    // this run.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_FALSE(executable_in_use(own));
  // No exec is needed: a forked child keeps running the parent's program file. It waits in pause
  // until it is killed.
  const pid_t twin = ::fork();  // the same program file, in another process
  if (twin == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(support::eventually([&] { return executable_in_use(own); }));
  ::kill(twin, SIGKILL);
  // Once the twin is collected, only this process runs the file, and the answer must go back to
  // no.
  int status = 0;
  ::waitpid(twin, &status, 0);
  EXPECT_FALSE(executable_in_use(own));
}

// A user's setup finds the copies that user runs, never another user's copy of the same file.
TEST(RunningCopies, AUserSeesOnlyTheirOwnCopies) {
  // Only root may start children under other user ids, so without it the case cannot be set up.
  if (::geteuid() != 0) VORNA_NEEDS_PRIVILEGE("the two users are made with setresuid");
  support::TempDir dir("copies");
  // Others may pass through the folder to the file but not list it; the children run as neither
  // its owner nor its group.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::string exe = (dir / "vorna").string();
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  const auto start_as = [&](uid_t uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The order matters: the groups can be changed only while still root, so the user id goes
      // last. The extra groups must go too, because a child still in the file's group would be
      // judged by the group rights, which are empty here.
      if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
          ::setresuid(uid, uid, uid) == 0)
        ::execl(exe.c_str(), "vorna", "30", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  const pid_t theirs = start_as(65534), mine = start_as(4242);
  // A failed fork gives -1, and kill with -1 would signal every process root may reach, so the ids
  // are checked before the clean-up below uses them.
  ASSERT_GT(theirs, 0);
  ASSERT_GT(mine, 0);
  // Both run the file once each exec is through (the link names it).
  const auto runs_it = [&](pid_t pid) {
    // With an error code, a link that cannot be read gives an empty path instead of an exception,
    // and the wait simply tries again.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe;
  };
  ASSERT_TRUE(support::eventually([&] { return runs_it(theirs) && runs_it(mine); }));
  // The search has to run under 4242, the id `mine` was started with; asked directly from here, it
  // would be root's question and not that user's.
  const std::string seen = support::in_child(
      [&] {
        std::string out;
        for (const int pid : processes_running(exe)) out += std::to_string(pid) + " ";
        return out;
      },
      4242);
  EXPECT_EQ(seen, std::to_string(mine) + " ") << "theirs is " << theirs;
  // Both children are ended and collected, so none still runs the file when the temporary folder
  // is removed.
  for (const pid_t pid : {theirs, mine}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace vorna::setup
