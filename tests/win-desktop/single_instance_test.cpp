// The Windows single-instance guard between real processes under Wine (instance_helper.exe), and
// the registrars' registry values against the forms the install writes.
#include "desktop/windows/single_instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/second_start.h"
#include "desktop/windows/registrars.h"
#include "setup/windows_forms.h"
#include "system/windows/win.h"
#include "system/windows/windows_system.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

using system::windows::UniqueHandle;
using system::windows::widen;
using wintest::eventually;
using wintest::TempFolder;

constexpr DWORD kHandedOver = 0;  // the app's exit code after a hand-over
constexpr DWORD kServed = 3;      // the helper served its expected hand-overs
// The helper ends with this when the guard gives it an error; its output file then holds the
// reason in a line starting with "error: ".
constexpr DWORD kFailed = 2;

// A started helper; one still running when the test ends is ended with it.
struct Child {
  UniqueHandle process;
  DWORD pid = 0;
  Child() = default;
  Child(UniqueHandle p, DWORD id) : process(std::move(p)), pid(id) {}
  // The destructor below keeps the compiler from supplying moves by itself, and a vector of
  // children needs them when it grows.
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
  ~Child() {
    // A wait of 0 ms only asks: WAIT_TIMEOUT means the process still runs. The handle is still
    // open here, as members are destroyed after this body.
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
      ::TerminateProcess(process.get(), 99);
  }
};

// Does not wait for the helper, so several can run at once. When it cannot be started the Child is
// empty, and exit_code() then answers STILL_ACTIVE, which no test expects.
Child start(const std::vector<std::string>& args) {
  const std::string program = wintest::beside_this_program("instance_helper.exe");
  std::wstring line = widen(system::windows::command_line(program, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start the helper: "
                  << system::windows::win_error_text(::GetLastError());
    return {};
  }
  ::CloseHandle(pi.hThread);
  // The process handle goes to the Child and stays open, so the exit code can still be read after
  // the helper has ended.
  return {UniqueHandle(pi.hProcess), pi.dwProcessId};
}

// The exit code, waiting up to 20 s; STILL_ACTIVE when it did not end.
DWORD exit_code(const Child& child) {
  // STILL_ACTIVE is 259, none of the codes the tests compare with, so a missing or hanging helper
  // shows up as a failed comparison and does not block the run.
  if (!child.process) return STILL_ACTIVE;
  if (::WaitForSingleObject(child.process.get(), 20000) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(child.process.get(), &code);
  return code;
}

// The newline at the end of the file adds no empty line: "a\nb\n" gives two entries, and an empty
// file gives none.
std::vector<std::string> lines(const std::string& path) {
  std::istringstream in(wintest::read_file(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The guard's names are computed from app_id and config_dir. Each helper of a test gets the same
// pair, so they all meet at one guard, and names() computes the same names here for the tests that
// open or occupy the guard's objects themselves.
class GuardTest : public ::testing::Test {
 protected:
  // A name of this test's own, so that runs side by side meet no guard of another test.
  const std::string app_id =
      "vorna-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
      "-" + std::to_string(::GetCurrentProcessId());
  const std::string config_dir = "C:\\profiles\\a";
  TempFolder temp;

  std::vector<std::string> args(const std::string& out, int expected,
                                std::vector<std::string> extra = {}) {
    // The helper's four fixed arguments come first, in this order. Only what follows them in
    // `extra` shows up in a hand-over, after the program's own name.
    std::vector<std::string> a = {app_id, config_dir, out, std::to_string(expected)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // A first copy that serves `expected` hand-overs (0: until killed), once it is ready.
  Child first(const std::string& out, int expected) {
    Child c = start(args(out, expected));
    // Without this wait a second start could reach the guard before this one and become the first
    // copy itself. It is an EXPECT because an ASSERT cannot return from a function that gives back
    // a value.
    EXPECT_TRUE(eventually([&] { return !wintest::read_file(out + ".ready").empty(); }))
        << "the first copy did not become ready: " << wintest::read_file(out);
    return c;
  }
  InstanceNames names() {
    auto n = SingleInstance::names_for(app_id, config_dir);
    EXPECT_TRUE(n) << n.error();
    // On an error the test is already marked as failed and goes on with empty names.
    return n.value_or(InstanceNames{});
  }
};

TEST_F(GuardTest, ASecondStartHandsItsArgumentsToTheFirstAndEnds) {
  const std::string out = temp / "first.txt";
  Child one = first(out, 1);
  // These are the arguments easily lost on the way: an empty one, one with a space and quotes, one
  // outside ASCII, and a path that contains the scheme without starting with it.
  const std::vector<std::string> extra = {"--autostart", "vorna://open/chart?id=7", "",
                                          "C:\\Users\\u\\vorna:a", "caf\xc3\xa9 \"quoted\""};
  Child two = start(args(temp / "second.txt", 1, extra));
  EXPECT_EQ(exit_code(two), kHandedOver) << wintest::read_file(temp / "second.txt");
  EXPECT_EQ(exit_code(one), kServed) << wintest::read_file(out);

  const auto got = lines(out);
  ASSERT_EQ(got.size(), 1u) << wintest::read_file(out);
  auto hand_over = decode_hand_over(got[0]);
  ASSERT_TRUE(hand_over) << hand_over.error();
  EXPECT_EQ(hand_over->cwd, "C:\\work");
  // The program's name and the five extras make six; a dropped empty argument would make it five.
  ASSERT_EQ(hand_over->args.size(), 1 + extra.size());
  EXPECT_NE(hand_over->args[0].find("instance_helper"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(hand_over->args.begin() + 1, hand_over->args.end()), extra);
  // The running copy's registrar finds the one link among them.
  EXPECT_EQ(pick_links(hand_over->args, std::string(setup::windows::kScheme)),
            std::vector<std::string>{"vorna://open/chart?id=7"});
}

TEST_F(GuardTest, StartsAtTheSameMomentMakeExactlyOneFirstCopy) {
  // Nobody knows beforehand which start will win, so each is told to expect the other three. The
  // winner serves three hand-overs and ends with kServed, and the losers end with kHandedOver.
  constexpr int kStarts = 4;
  std::vector<Child> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(start(args(temp / ("start" + std::to_string(i) + ".txt"), kStarts - 1,
                                {"vorna://n/" + std::to_string(i)})));
  int firsts = 0, handed = 0;
  std::string outcomes;
  for (int i = 0; i < kStarts; ++i) {
    // Waiting begins only after all four have been started; waiting within the first loop would
    // put them one after the other.
    const DWORD code = exit_code(starts[i]);
    firsts += code == kServed;
    handed += code == kHandedOver;
    outcomes += std::to_string(code) + ": " +
                wintest::read_file(temp / ("start" + std::to_string(i) + ".txt")) + "\n";
  }
  EXPECT_EQ(firsts, 1) << outcomes;
  // One first copy and three hand-overs account for all four starts, so none of them failed or
  // hung.
  EXPECT_EQ(handed, kStarts - 1) << outcomes;
}

TEST_F(GuardTest, AKilledFirstCopyLeavesNoGuardBehind) {
  // With 0 expected hand-overs this copy does not end by itself, so it still holds the guard when
  // it is killed.
  Child dead = first(temp / "dead.txt", 0);
  ASSERT_TRUE(::TerminateProcess(dead.process.get(), 9));
  // TerminateProcess returns before the process is gone. Waiting for its end matters because
  // Windows closes its handles, and with them the guard's objects, only then.
  ASSERT_EQ(exit_code(dead), 9u);

  const std::string out = temp / "new.txt";
  Child one = first(out, 1);
  Child two = start(args(temp / "second.txt", 1, {"vorna://after"}));
  EXPECT_EQ(exit_code(two), kHandedOver) << wintest::read_file(temp / "second.txt");
  EXPECT_EQ(exit_code(one), kServed) << wintest::read_file(out);
}

TEST_F(GuardTest, AMalformedMessageIsDroppedAndTheGuardServesOn) {
  const std::string out = temp / "first.txt";
  // One hand-over is expected although three messages will arrive: the dropped ones do not count,
  // or the copy would end before the real second start.
  Child one = first(out, 1);
  const InstanceNames n = names();
  // The first text fails as JSON. The second is valid JSON with a number where an argument's
  // string belongs, so it gets past the parser and fails on its type.
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"args": [7], "cwd": ""})")}) {
    UniqueHandle raw(::CreateFileW(widen(n.pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(raw) << system::windows::win_error_text(::GetLastError());
    // The client's end of a pipe opens in byte mode, whatever the server chose, and has to be
    // switched to read whole messages.
    DWORD mode = PIPE_READMODE_MESSAGE, written = 0;
    ASSERT_TRUE(::SetNamedPipeHandleState(raw.get(), &mode, nullptr, nullptr));
    ASSERT_TRUE(
        ::WriteFile(raw.get(), bad.data(), static_cast<DWORD>(bad.size()), &written, nullptr));
    char ack[8];
    DWORD read = 0;
    // Dropped unacknowledged: the instance goes without an answer.
    EXPECT_FALSE(::ReadFile(raw.get(), ack, sizeof ack, &read, nullptr) && read > 0);
  }
  Child two = start(args(temp / "second.txt", 1, {"vorna://x"}));
  EXPECT_EQ(exit_code(two), kHandedOver) << wintest::read_file(temp / "second.txt");
  EXPECT_EQ(exit_code(one), kServed);
  const auto got = lines(out);
  // Two diagnostics, one for each bad message in the order they were sent, then the real
  // hand-over.
  ASSERT_EQ(got.size(), 3u) << wintest::read_file(out);
  EXPECT_EQ(got[0],
            "diag: single instance: a message from a second start was dropped: it is not "
            "JSON");
  EXPECT_EQ(got[1],
            "diag: single instance: a message from a second start was dropped: "
            "hand-over.args[0]: invalid type: the integer 7, expected a string");
  EXPECT_TRUE(decode_hand_over(got[2]));
}

// A pipe under the guard's name that someone else made first: the start that would be the first
// copy does not serve beside it, and no start hands it anything.
TEST_F(GuardTest, APipeSomeoneElseMadeFirstIsNotTrusted) {
  const InstanceNames n = names();
  // Up to four instances are allowed, so the count is not what keeps the helper from adding one of
  // its own.
  UniqueHandle squat(
      ::CreateNamedPipeW(widen(n.pipe).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 4, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squat) << system::windows::win_error_text(::GetLastError());
  // Manual reset and unset at first: a connection at any time during the test would leave it
  // signalled for the check at the end.
  UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = connected.get();
  ASSERT_FALSE(::ConnectNamedPipe(squat.get(), &ov));
  // Pending means the pipe now waits for a client in the background, while the test starts the
  // helper.
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  const std::string out = temp / "would-be-first.txt";
  Child start_one = start(args(out, 1, {"vorna://secret"}));
  EXPECT_EQ(exit_code(start_one), kFailed);
  EXPECT_EQ(lines(out), std::vector<std::string>{"error: no instance answers on " + n.pipe +
                                                 " and it cannot be taken"});
  EXPECT_EQ(::WaitForSingleObject(connected.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the squatter's pipe was connected to";
  ::CancelIoEx(squat.get(), &ov);
}

// A live owner record names a first copy, but the pipe's server is another process: the second
// start connects, sees that the server is not the recorded copy, and sends nothing.
TEST_F(GuardTest, APipeServedByAnotherProcessThanTheFirstCopyGetsNothing) {
  const InstanceNames n = names();
  // This record is the difference from the test before: there, with no owner named, the start
  // never connected. The mapping exists only while a handle to it is open, so `owner` has to live
  // until the helper has ended.
  UniqueHandle owner(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(DWORD), widen(n.owner).c_str()));
  ASSERT_TRUE(owner);
  {
    void* view = ::MapViewOfFile(owner.get(), FILE_MAP_WRITE, 0, 0, sizeof(DWORD));
    ASSERT_NE(view, nullptr);
    const DWORD someone = ::GetCurrentProcessId() + 4;  // not the pipe's server
    std::memcpy(view, &someone, sizeof someone);
    ::UnmapViewOfFile(view);
  }
  UniqueHandle squat(::CreateNamedPipeW(widen(n.pipe).c_str(), PIPE_ACCESS_DUPLEX,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 4, 4096, 4096, 0,
                                        nullptr));
  ASSERT_TRUE(squat);
  const std::string out = temp / "second.txt";
  Child second = start(args(out, 1, {"vorna://secret"}));
  // The helper may connect before this call or during it. In the first case the call returns false
  // with ERROR_PIPE_CONNECTED, which is a connection all the same.
  ASSERT_TRUE(::ConnectNamedPipe(squat.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED);
  char buf[256];
  DWORD read = 0;
  // The start closes its end without writing: the read sees the broken pipe, not a message.
  EXPECT_FALSE(::ReadFile(squat.get(), buf, sizeof buf, &read, nullptr));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(exit_code(second), kFailed);
  EXPECT_EQ(lines(out), std::vector<std::string>{"error: the instance pipe " + n.pipe +
                                                 " is not served by this user's running instance"});
}

TEST(GuardNames, HoldTheUsersSidAndTellProfilesApart) {
  auto a = SingleInstance::names_for("vorna", "C:\\profiles\\a");
  auto b = SingleInstance::names_for("vorna", "C:\\profiles\\b");
  ASSERT_TRUE(a && b);
  // rfind with position 0 looks only at the start of the string, so this checks a prefix.
  EXPECT_EQ(a->lock.rfind("Local\\vorna-S-1-5-", 0), 0u) << a->lock;
  EXPECT_EQ(a->pipe.rfind("\\\\.\\pipe\\vorna-S-1-5-", 0), 0u) << a->pipe;
  EXPECT_NE(a->pipe, b->pipe);
  EXPECT_NE(a->lock, b->lock);
  // The same input has to give the same names each time, because separate processes find each
  // other only by computing them alike.
  EXPECT_EQ(SingleInstance::names_for("vorna", "C:\\profiles\\a")->pipe, a->pipe);
  // A backslash separates the namespace from the name in a Windows object name, so an id
  // containing one is refused, as is an empty id.
  for (const char* bad : {"", "a\\b"})
    EXPECT_EQ(SingleInstance::names_for(bad, "C:\\p").error(),
              std::string("the app id cannot name a Windows object: ") + bad);
}

}  // namespace
}  // namespace vorna::desktop::windows
