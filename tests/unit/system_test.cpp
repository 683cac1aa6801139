// The system seam the TradingView link stands on: the in-memory registry, UTF-8 repair, and the
// POSIX processes (hidden runs, detached starts, the name lookup that skips ended processes).
#include "system/system.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "support/support.h"
#include "system/posix/posix_system.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

TEST(MemoryRegistry, KeysValuesAndDeniedKeys) {
  MemoryRegistry reg;
  const auto hkcu = RegistryRoot::CurrentUser;
  EXPECT_EQ(reg.subkeys(hkcu, "Software\\A"), std::nullopt);
  reg.set_string(hkcu, "Software\\A\\Second", "V", "2");
  reg.add_key(hkcu, "Software\\A\\First");
  reg.set_string(hkcu, "SOFTWARE\\a\\second", "v", "two");  // names ignore case
  EXPECT_EQ(reg.subkeys(hkcu, "Software\\A"), (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(reg.string_value(hkcu, "Software\\A\\Second", "V"), "two");
  EXPECT_EQ(reg.string_value(hkcu, "Software\\A\\Second", "W"), std::nullopt);
  EXPECT_EQ(reg.string_value(RegistryRoot::LocalMachine, "Software\\A\\Second", "V"), std::nullopt);
  reg.deny(hkcu, "Software\\A");
  EXPECT_EQ(reg.subkeys(hkcu, "Software\\A"), std::nullopt);
  EmptyRegistry none;
  EXPECT_EQ(none.subkeys(hkcu, "Software"), std::nullopt);
}

TEST(Utf8, FindsAndReplacesInvalidSequences) {
  const struct {
    std::string in;
    std::optional<std::size_t> bad;
    std::string replaced;
  } cases[] = {
      {"plain", std::nullopt, "plain"},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", std::nullopt,
       "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       1,
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", 0, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"ok\xe2\x82", 2, "ok\xef\xbf\xbd"},                          // cut short: one replacement
      {"\xf4\x90\x80\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::invalid_utf8_at(c.in), c.bad);
    EXPECT_EQ(text::replace_invalid_utf8(c.in), c.replaced);
  }
}

TEST(Utf8, FindsTheFaultAtEveryOffsetAfterPlainText) {
  // Long ASCII runs are skipped a word at a time: a fault or a sequence may sit anywhere in or
  // after a word, and the text may end inside one.
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a'), after(9, 'b');
    EXPECT_EQ(text::invalid_utf8_at(before + "\xff" + after), at);
    EXPECT_EQ(text::invalid_utf8_at(before + "\xc3\xa9" + after), std::nullopt);
    EXPECT_EQ(text::invalid_utf8_at(before + "\xe2\x82"), at);
    EXPECT_EQ(text::invalid_utf8_at(before), std::nullopt);
  }
}

TEST(PosixProcesses, RunHiddenCapturesOutputWithinItsLimit) {
  PosixSystem sys;
  EXPECT_EQ(sys.run_hidden("printf", {"a %s\\377\\n", "b c"}), "a b c\xef\xbf\xbd\n");
  EXPECT_EQ(sys.run_hidden("/no/such/program", {}), "");
  // A program that never ends by itself: the answer is its output so far, and the program is
  // ended at the limit (without the limit, the call would never return and the test would run
  // into ctest's time-out). Each says its process id first.
  const support::TempDir tmp("hidden");
  const auto ended = [&](const std::string& pid_file) {
    auto pid = fs::read_file(pid_file);
    return pid && !pid->empty() && ::kill(std::stoi(*pid), 0) != 0 && errno == ESRCH;
  };
  const std::string first = tmp.str() + "/first";
  EXPECT_EQ(sys.run_hidden("sh", {"-c", "echo $$ >" + first + "; echo early; exec sleep infinity"},
                           300ms),
            "early\n");
  EXPECT_TRUE(ended(first)) << "the program still runs after the limit";
  // A program that closes its output and goes on running is ended at the limit too.
  const std::string second = tmp.str() + "/second";
  EXPECT_EQ(sys.run_hidden("sh", {"-c", "echo $$ >" + second + "; echo x; exec sleep infinity >&-"},
                           300ms),
            "x\n");
  EXPECT_TRUE(ended(second)) << "the program still runs after the limit";
}

// The check answers what a start would: the same system error text when it fails, and a start
// that works when it passes.
TEST(PosixProcesses, ProgramCheckAnswersWhatTheStartWould) {
  PosixSystem sys;
  const support::TempDir tmp("check");
  const std::string dir = tmp.str();
  namespace fs = std::filesystem;
  const auto write = [&](const std::string& name, fs::perms perms) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, perms);
    return path;
  };
  fs::create_directory(dir + "/folder");
  const struct {
    std::string program;
    std::string why;  // empty: it starts
  } cases[] = {
      {dir + "/missing", "No such file or directory (os error 2)"},
      {dir + "/folder", "Permission denied (os error 13)"},
      {write("plain", fs::perms::owner_read | fs::perms::owner_write),
       "Permission denied (os error 13)"},
      {dir + "/plain/below", "Not a directory (os error 20)"},
      {write("script", fs::perms::owner_all), ""},
      {"sh", ""},  // found on PATH
      {"vorna-no-such-program", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Status checked = sys.check_program(c.program);
    const auto started = sys.spawn_detached(c.program, {"-c", "exit 0"});
    if (c.why.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      EXPECT_TRUE(started) << started.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.why);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.why);
  }
}

TEST(PosixProcesses, DetachedStartsAndNameLookup) {
  // Processes orphaned below this test stay its descendants, so the lookup can be scoped to them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  PosixSystem sys(PosixSystem::Options{.only_descendants_of = ::getpid()});
  EXPECT_EQ(sys.spawn_detached("/no/such/program", {}).error(),
            "No such file or directory (os error 2)");

  const support::TempDir tmp("sys");
  const std::string dir = tmp.str();
  // In the folder it is given; a folder that cannot be entered is an error of the start.
  EXPECT_EQ(sys.spawn_detached("/bin/sh", {"-c", ":"}, dir + "/gone").error(),
            "No such file or directory (os error 2)");
  std::filesystem::create_directories(dir + "/in");
  ASSERT_TRUE(sys.spawn_detached("/bin/sh", {"-c", "pwd -P > ../cwd.part && mv ../cwd.part ../cwd"},
                                 dir + "/in"));
  ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(dir + "/cwd"); }, 10s));
  std::ifstream cwd(dir + "/cwd");
  std::string ran_in;
  std::getline(cwd, ran_in);
  EXPECT_EQ(ran_in, std::filesystem::canonical(dir + "/in").string());
  const std::string exe = dir + "/TradingView.exe";
  std::filesystem::create_symlink("/bin/sleep", exe);
  auto pid = sys.spawn_detached(exe, {"30"});
  ASSERT_TRUE(pid) << pid.error();
  const auto running = [&] { return sys.process_running({"TradingView.exe", "tradingview"}); };
  const auto eventually = [](auto fn, bool want) {
    return support::eventually([&] { return fn() == want; }, 10s, 25ms);
  };
  ASSERT_TRUE(eventually(running, true));
  EXPECT_EQ(sys.find_processes({"TradingView.exe"}),
            (std::vector<pid_t>{static_cast<pid_t>(*pid)}));
  // Its own session, not ours; standard streams on /dev/null.
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/1"), "/dev/null");
  // Outside the scope, nothing is seen.
  PosixSystem elsewhere(PosixSystem::Options{.only_descendants_of = 0x3fffffff});
  EXPECT_FALSE(elsewhere.process_running({"TradingView.exe"}));

  // Stopped politely, it ends; until collected it is a zombie, which does not count as running.
  sys.stop_processes({"TradingView.exe"}, false);
  ASSERT_TRUE(eventually(running, false));
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, 0), static_cast<pid_t>(*pid));

  // A process that does not end on SIGTERM needs the forced stop. It says when its trap is set,
  // and again when the polite stop has reached it: only then is "still running" a finding.
  std::filesystem::remove(exe);
  std::filesystem::create_symlink("/bin/sh", exe);
  const std::string ready = dir + "/ready", asked = dir + "/asked";
  auto shell = sys.spawn_detached(
      exe, {"-c", "trap ': >" + asked + "' TERM; : >" + ready + "; while :; do sleep 0.05; done"});
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, true));
  sys.stop_processes({"TradingView.exe"}, false);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(asked); }, true))
      << "the polite stop never reached the process";
  EXPECT_TRUE(running());
  sys.stop_processes({"TradingView.exe"}, true);
  EXPECT_TRUE(eventually(running, false));
  // Its last `sleep 1` was orphaned to us; collect everything.
  for (int i = 0; i < 100 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i)
    std::this_thread::sleep_for(20ms);
}

// The lookup sees this user's processes only: root's stop of "TradingView.exe" leaves another
// user's process of that name running.
TEST(PosixProcesses, AnotherUsersProcessOfTheSameNameIsNeitherSeenNorStopped) {
  if (::geteuid() != 0) VORNA_NEEDS_PRIVILEGE("another user's process is started with setresuid");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  PosixSystem sys(PosixSystem::Options{.only_descendants_of = ::getpid()});
  const support::TempDir tmp("sys-users");
  std::filesystem::permissions(
      tmp.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::string exe = tmp.str() + "/TradingView.exe";
  std::filesystem::create_symlink("/bin/sleep", exe);
  const pid_t theirs = ::fork();
  ASSERT_GE(theirs, 0);
  if (theirs == 0) {
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0)
      ::execl(exe.c_str(), "TradingView.exe", "30", nullptr);
    ::_exit(127);
  }
  const auto named = [](pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "TradingView.exe";
  };
  ASSERT_TRUE(support::eventually([&] { return named(theirs); }, 10s)) << "theirs never started";
  auto ours = sys.spawn_detached(exe, {"30"});
  ASSERT_TRUE(ours) << ours.error();
  const pid_t own = static_cast<pid_t>(*ours);
  ASSERT_TRUE(support::eventually([&] { return named(own); }, 10s)) << "ours never started";

  EXPECT_EQ(sys.find_processes({"TradingView.exe"}), std::vector<pid_t>{own});
  sys.stop_processes({"TradingView.exe"}, /*force=*/true);
  EXPECT_EQ(::waitpid(own, nullptr, 0), own);
  EXPECT_FALSE(sys.process_running({"TradingView.exe"}));
  int status = 0;
  EXPECT_EQ(::waitpid(theirs, &status, WNOHANG), 0) << "the other user's process was stopped";
  ::kill(theirs, SIGKILL);
  EXPECT_EQ(::waitpid(theirs, &status, 0), theirs);
}

// What a test that starts the app gives through the environment.
TEST(PosixProcesses, ScopeFromTheEnvironment) {
  const std::string bad =
      std::string(PosixSystem::kOnlyDescendantsOfVariable) + " is not a process id: ";
  const struct {
    std::optional<std::string> value;
    std::optional<pid_t> scope;  // nullopt with an error text below: refused
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"4242", 4242, ""},
      {"2", 2, ""},
      {"1", std::nullopt, bad + "1"},
      {"0", std::nullopt, bad + "0"},
      {"-5", std::nullopt, bad + "-5"},
      {"12x", std::nullopt, bad + "12x"},
      {" 12", std::nullopt, bad + " 12"},
      {"99999999999", std::nullopt, bad + "99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto options = PosixSystem::options_from(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error(), c.error);
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->only_descendants_of, c.scope);
  }
}

}  // namespace
}  // namespace vorna::system
