// The single-instance guard against what a local peer may send, and against real processes
// starting at the same moment.
#include "desktop/linux/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/support.h"

namespace {

using vorna::desktop::SingleInstance;
namespace stdfs = std::filesystem;

// Each test gets its own folder, and path_ in it is the one socket that the guard and its peers
// meet on. The helpers speak to that socket with plain system calls, so a test can send what
// SingleInstance::acquire would not, or leave behind what a crash leaves. Their ASSERT_ checks
// return from the helper only: the test that called it runs on, with the failure recorded.
class GuardTest : public ::testing::Test {
 protected:
  // Connects as a peer and sends `bytes` as they are, then closes.
  void send_raw(const std::string& bytes) const {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // The guard may stop reading a message that is too large: the rest fails to go, which is fine.
    for (size_t done = 0; done < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a connection the guard has closed into an error return;
      // without it SIGPIPE would end the whole test process. A send may take only part of the
      // bytes, so the loop goes on from `done`. For empty `bytes` it sends nothing, and the peer
      // just connects and closes.
      ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(s);
  }

  // Leaves a socket file nobody listens on, as a crashed instance does.
  void leave_stale_socket() const {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    // bind() creates the file, and closing the descriptor does not remove it, so a later connect
    // is refused although the path exists. There is no listen() on purpose. bind() fails when the
    // path is taken, so a caller has to clear path_ first.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }

  // The order of these members matters: dir_ is read from tmp_, and path_ is built from dir_.
  vorna::support::TempDir tmp_{"guard"};
  const std::string dir_ = tmp_.str(), path_ = dir_ + "/app.sock";
};

TEST_F(GuardTest, TheSocketsFolderMustBeOursAndNoLink) {
  // A link in a shared folder could lead to another user's folder: never followed, even to ours.
  const std::string real = dir_ + "/real", link = dir_ + "/link";
  // The folder behind the link is private and ours at this point, so the link is the only thing
  // left to refuse.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto linked = SingleInstance::acquire(link + "/app.sock", {"vorna"}, "/");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "the folder of the instance socket is not private: " + link + " is a link");
  // 0755 gives others no right to write, and it still counts as open: reading and entering are
  // enough for a refusal. This time the folder is named directly, so the link plays no part.
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  auto open = SingleInstance::acquire(real + "/app.sock", {"vorna"}, "/");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(),
            "the folder of the instance socket is not private: " + real + " is open to others");
}

// The folder in /tmp that the fallback uses for `app_id` (the test's own, so that no real instance
// uses it), removed with what is in it when the test ends.
struct SharedTmpFolder {
  // Builds the name and creates nothing; each test puts there what its case needs. For the id "x"
  // and the effective user 1000 the path is /tmp/x-1000, which has to stay the same name that
  // socket_path_for builds.
  explicit SharedTmpFolder(const std::string& app_id)
      : path("/tmp/" + app_id + "-" + std::to_string(::geteuid())) {}
  // remove_all does not follow a link at `path`: it removes the link and leaves its target. The
  // error_code form keeps a failed removal from throwing out of the destructor, and a folder that
  // was never made is no error.
  ~SharedTmpFolder() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  const std::string path;
};

// The process id keeps test processes that run at the same time out of each other's folder in
// /tmp.
const std::string kTestAppId = "vorna-guard-test-" + std::to_string(::getpid());
// Giving a folder to another user takes the right to change owners (root or CAP_CHOWN). Without it
// the chown assertions fail, and with them the tests that use this id.
constexpr uid_t kOtherUser = 65534;

TEST_F(GuardTest, TheSocketGoesToTheFirstPrivateFolderWhereItFits) {
  enum class Runtime { Unset, Private, Open };
  enum class Tmp { Free, OtherUsers, Link, Open };
  enum class Chosen { Runtime, Tmp, Cache, None };
  // Each row sets the state of the candidate folders and names the one that must win, in the order
  // runtime folder, /tmp, cache. The first row also spoils /tmp, which must not matter once the
  // runtime folder is accepted. The last row leaves no usable candidate and expects an error.
  const struct {
    const char* name;
    Runtime runtime;
    Tmp tmp;
    bool long_cache;
    Chosen chosen;
  } cases[] = {
      {"the runtime folder first", Runtime::Private, Tmp::OtherUsers, false, Chosen::Runtime},
      {"no runtime folder: /tmp, made private", Runtime::Unset, Tmp::Free, false, Chosen::Tmp},
      {"a runtime folder open to others is passed over", Runtime::Open, Tmp::Free, false,
       Chosen::Tmp},
      {"/tmp taken by another user: the cache", Runtime::Unset, Tmp::OtherUsers, false,
       Chosen::Cache},
      {"/tmp a link: the cache", Runtime::Unset, Tmp::Link, false, Chosen::Cache},
      {"/tmp open to others: the cache", Runtime::Unset, Tmp::Open, false, Chosen::Cache},
      {"/tmp taken and the cache too deep for a socket", Runtime::Unset, Tmp::OtherUsers, true,
       Chosen::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorna::support::TempDir home{"guard-home"};
    SharedTmpFolder tmp(kTestAppId);
    const std::string runtime_dir = home.str() + "/run";
    // The long name alone breaks the limit, wherever the home folder is: "/" and 100 letters, "/",
    // an app id of at least 18 characters and "/instance" make 129 or more, while sun_path holds
    // 108 bytes on Linux.
    const std::string cache =
        home.str() + (c.long_cache ? "/" + std::string(100, 'c') : std::string("/cache"));
    const std::string cache_dir = cache + "/" + kTestAppId + "/instance";
    // mkdir's mode is cut by the umask: under 077 a wanted 0755 would come out as 0700, and the
    // open folder would be a private one. The chmod sets the exact bits.
    ASSERT_EQ(::mkdir(runtime_dir.c_str(), c.runtime == Runtime::Open ? 0755 : 0700), 0);
    ::chmod(runtime_dir.c_str(), c.runtime == Runtime::Open ? 0755 : 0700);  // past the umask
    vorna::support::ScopedEnv runtime(
        "XDG_RUNTIME_DIR",
        c.runtime == Runtime::Unset ? std::nullopt : std::optional<std::string>(runtime_dir));
    vorna::support::ScopedEnv cache_home("XDG_CACHE_HOME", cache);
    switch (c.tmp) {
      case Tmp::Free:
        break;
      case Tmp::OtherUsers:
        ASSERT_EQ(::mkdir(tmp.path.c_str(), 0700), 0);
        // The mode stays 0700, so the owner is the only reason to pass this folder over.
        ASSERT_EQ(::chown(tmp.path.c_str(), kOtherUser, kOtherUser), 0);
        break;
      case Tmp::Link:
        // The link leads to a folder of ours, private in the case that uses it, so only its being
        // a link can rule it out.
        ASSERT_EQ(::symlink(runtime_dir.c_str(), tmp.path.c_str()), 0);
        break;
      case Tmp::Open:
        ASSERT_EQ(::mkdir(tmp.path.c_str(), 0700), 0);
        // A separate chmod, because mkdir with 0777 under a umask of 022 would give 0755.
        ASSERT_EQ(::chmod(tmp.path.c_str(), 0777), 0);
        break;
    }

    auto path = SingleInstance::socket_path_for(kTestAppId, "/a/config");
    if (c.chosen == Chosen::None) {
      ASSERT_FALSE(path) << *path;
      // The error names each candidate that was tried with its own reason, joined by "; ". The
      // unset runtime folder is not a candidate and does not appear.
      EXPECT_EQ(path.error(), "no private folder for the instance socket (" + tmp.path + ": " +
                                  tmp.path + " belongs to another user; " + cache_dir +
                                  ": the socket path is too long)");
      EXPECT_FALSE(stdfs::exists(cache)) << "nothing is made for a path that cannot be used";
      continue;
    }
    ASSERT_TRUE(path) << path.error();
    const std::string want = c.chosen == Chosen::Runtime ? runtime_dir
                             : c.chosen == Chosen::Tmp   ? tmp.path
                                                         : cache_dir;
    EXPECT_EQ(stdfs::path(*path).parent_path().string(), want);
    // Strictly less, which leaves room for the terminating zero: with 108 bytes the longest path
    // is 107 characters.
    EXPECT_LT(path->size(), sizeof(sockaddr_un{}.sun_path));
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to a private folder would pass the checks
    // below.
    ASSERT_EQ(::lstat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second call meets the folder that the first one made. It has to accept that folder and
    // build the same name again, or two starts would listen on different sockets and never meet.
    EXPECT_EQ(SingleInstance::socket_path_for(kTestAppId, "/a/config").value_or(""), *path)
        << "a later start answers the same";
  }
}

// Two real starts without $XDG_RUNTIME_DIR while another user holds the folder in /tmp: the second
// still finds the first and hands its arguments over.
TEST_F(GuardTest, TwoStartsFindEachOtherWhenAnotherUserTookTheTmpFolder) {
  SharedTmpFolder tmp(kTestAppId);
  ASSERT_EQ(::mkdir(tmp.path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(tmp.path.c_str(), kOtherUser, kOtherUser), 0);
  vorna::support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  vorna::support::ScopedEnv cache_home("XDG_CACHE_HOME", dir_ + "/cache");
  const std::string record = dir_ + "/record";
  // The child inherits the environment set above, so its --for lookup ends at the same socket as
  // the call in this test. It is told to serve until one hand-over or 10000 ms. An exec that fails
  // shows up as exit code 127, which no helper outcome uses.
  auto start = [&](const char* link) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(VORNA_SI_HELPER, VORNA_SI_HELPER, "--for", kTestAppId.c_str(), "/a/config",
              record.c_str(), "1", "10000", "/p/vorna", link, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  // Folds both ways of ending into one number: an exit gives its code, a signal gives 128 plus its
  // number, so SIGKILL (9) reads as 137. A failed wait gives -1.
  auto exit_code = [](pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  auto socket = SingleInstance::socket_path_for(kTestAppId, "/a/config");
  ASSERT_TRUE(socket) << socket.error();
  pid_t first = start("vorna://first");
  ASSERT_GT(first, 0);
  // The second start must not run before the socket file is there. Started together, either
  // process could become the first, and the exit codes and the recorded link would be swapped.
  ASSERT_TRUE(
      vorna::support::eventually([&] { return stdfs::exists(*socket); }, std::chrono::seconds(10)))
      << "the first start listens on " << *socket;
  pid_t second = start("vorna://second");
  ASSERT_GT(second, 0);
  EXPECT_EQ(exit_code(second), 0) << "the second start handed over";
  EXPECT_EQ(exit_code(first), 10) << "the first start took the hand-over";
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, nlohmann::json({"/p/vorna", "vorna://second"}).dump());
}

TEST_F(GuardTest, MalformedMessagesAreDroppedAndTheGuardServesOn) {
  // 200000 opening brackets, closed again in the table, are well-formed JSON. What is tested is
  // the depth, at which a reader that calls itself for each level could run out of stack.
  const std::string nested(200000, '[');
  // The rows go from no JSON at all, through JSON of the wrong shape, to a well-shaped message
  // with a 3 MiB argument (3 << 20 bytes). An empty connection is in the table too: it must be
  // reported like the others and not pass silently.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", "hello"},
      {"nothing at all", ""},
      {"trailing text", R"({"args":["/p/vorna"],"cwd":"/"} and more)"},
      {"an array", R"(["/p/vorna"])"},
      {"args not an array", R"({"args":"/p/vorna","cwd":"/"})"},
      {"an argument not a string", R"({"args":["/p/vorna",7],"cwd":"/"})"},
      {"cwd a number", R"({"args":["/p/vorna"],"cwd":5})"},
      {"cwd null", R"({"args":["/p/vorna"],"cwd":null})"},
      {"cwd an object", R"({"args":["/p/vorna"],"cwd":{"a":1}})"},
      {"args missing", R"({"cwd":"/"})"},
      {"cwd missing", R"({"args":["/p/vorna"]})"},
      {"not UTF-8", "{\"args\":[\"\xff\xfe\"],\"cwd\":\"/\"}"},
      {"nested deeply", nested + std::string(nested.size(), ']')},
      {"huge", R"({"args":[")" + std::string(3 << 20, 'a') + R"("],"cwd":"/"})"},
  };

  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  // acquire answers on two levels. The outer value tells success from an error; the inner pointer
  // is set for the first instance and null for a start that handed its arguments over. Hence both
  // checks here, and EXPECT_FALSE(*second) further down.
  ASSERT_TRUE(*first);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> notes;
  (*first)->serve(
      [&](std::vector<std::string> args, std::string) {
        // The callbacks run on a thread other than the test's, which is blocked in acquire or in
        // the wait below. `mu` guards both `seen` and `notes`, and `cv` wakes the wait after a
        // change to either.
        std::lock_guard l(mu);
        seen.push_back(std::move(args));
        cv.notify_all();
      },
      [&](const std::string& line) {
        std::lock_guard l(mu);
        notes.push_back(line);
        cv.notify_all();
      });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied before the bad message goes out, so that what is found afterwards belongs to this
      // case. The case before has already waited for both of its outcomes.
      std::lock_guard l(mu);
      seen.clear();
      notes.clear();
    }
    send_raw(c.bytes);
    const std::string link = std::string("vorna://after/") + c.name;
    auto second = SingleInstance::acquire(path_, {"/p/vorna", link}, "/home/u");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "the guard still answers";
    // Connections are read side by side: wait for both outcomes.
    std::unique_lock l(mu);
    ASSERT_TRUE(
        cv.wait_for(l, std::chrono::seconds(10), [&] { return !seen.empty() && !notes.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"/p/vorna", link}}))
        << "only the good message";
    ASSERT_EQ(notes.size(), 1u) << "one line about the dropped message";
    EXPECT_TRUE(
        notes[0].starts_with("single instance: a message from a second start was dropped: "))
        << notes[0];
  }
}

TEST_F(GuardTest, ASlowPeerHoldsUpNoOtherStart) {
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  (*first)->serve(
      [&](std::vector<std::string> args, std::string) {
        std::lock_guard l(mu);
        events.push_back("start " + args.back());
        cv.notify_all();
      },
      [&](const std::string& line) {
        std::lock_guard l(mu);
        events.push_back(line);
        cv.notify_all();
      });
  // A peer that sends half a message and then nothing, with its connection kept open.
  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The 9 bytes are {"args":[ and end inside the array, so the guard cannot take the message as
  // complete.
  ASSERT_EQ(::send(slow, R"({"args":[)", 9, MSG_NOSIGNAL), 9);
  // A start after it is handed over and acknowledged while the slow one still waits.
  auto second = SingleInstance::acquire(path_, {"/p/vorna", "vorna://quick"}, "/");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() == 2; }));
  // The slow peer connected first, so a guard that read one connection after the other would
  // report the drop before this start. The order of the two events is the proof that it does not.
  EXPECT_EQ(events[0], "start vorna://quick");
  // `slow` is closed only after this check, so the drop comes from the time limit and not from the
  // end of the connection. The 10 s wait above leaves ample room for the 2 s.
  EXPECT_EQ(
      events[1],
      "single instance: a message from a second start was dropped: it did not end within 2 s");
  ::close(slow);
}

TEST_F(GuardTest, AHandOverNobodyAcknowledgesIsAFailure) {
  // Something listens on the socket, reads the message and closes without an acknowledgement.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the thread starts lets the connect in acquire succeed even if accept() has
  // not been reached yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread mute([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // Reads until the sender ends its side or the connection fails. The message is thus taken in
    // full, and what is lacking is only the acknowledgement.
    while (c >= 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    if (c >= 0) ::close(c);
  });
  auto second = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  // Joined before the first assertion: a failed ASSERT_ returns at once, and destroying a thread
  // that is still joinable ends the process.
  mute.join();
  ::close(listener);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running instance did not take the arguments");
}

TEST_F(GuardTest, ACallbackThatThrowsDoesNotEndTheGuard) {
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::vector<std::string> notes;
  (*first)->serve(
      [&](std::vector<std::string>, std::string) {
        std::lock_guard l(mu);
        ++calls;
        cv.notify_all();
        // The first call throws a standard exception, the second a plain int that only a catch-all
        // handler can hold, and the third returns. The count goes up before the throw, and
        // unwinding releases `mu`.
        if (calls == 1) throw std::runtime_error("the loop is gone");
        if (calls == 2) throw 42;
      },
      [&](const std::string& line) {
        std::lock_guard l(mu);
        notes.push_back(line);
      });
  for (int i = 0; i < 3; ++i) {
    // Each start must still end as handed over, so a callback that throws is no failure for the
    // process that sent the arguments.
    auto second = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
  }
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return calls == 3; }));
  // Read as soon as the third call is counted, so this relies on both earlier failures having been
  // reported by then. The second line has no text of its own to show, because an int carries no
  // message.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "single instance: the second-start callback failed: the loop is gone",
                       "single instance: the second-start callback failed: an unknown exception"}));
}

TEST_F(GuardTest, AStartWaitsWhileAnotherStartDecides) {
  leave_stale_socket();
  struct stat stale {};
  ASSERT_EQ(::stat(path_.c_str(), &stale), 0);
  // This test plays a start that holds the lock between finding the socket stale and binding.
  int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // A flock belongs to the open file, not to the process. The guard opens the lock file for
  // itself, so it blocks on this lock although both are in the same process.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::unique_ptr<SingleInstance> guard;
  std::string error;
  // acquire runs on a thread of its own because it is meant to block. `guard` and `error` are read
  // only after the join; until then the test looks at nothing but the atomic `done`.
  std::thread start([&] {
    auto r = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
    if (r)
      guard = std::move(*r);
    else
      error = r.error();
    done = true;
  });
  // The start waits on the lock once /proc/locks lists a blocked flock of this process on it.
  struct stat lock_file {};
  ASSERT_EQ(::fstat(lock, &lock_file), 0);
  // The spaces and the colon keep a number from matching inside a longer one. For process 1234 and
  // inode 5678, a line with "-> FLOCK", " 1234 " and ":5678 " matches, while process 12345 does
  // not.
  const std::string waiter = " " + std::to_string(::getpid()) + " ";
  const std::string inode = ":" + std::to_string(lock_file.st_ino) + " ";
  EXPECT_TRUE(vorna::support::eventually(
      [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
          if (line.find("-> FLOCK") != std::string::npos &&
              line.find(waiter) != std::string::npos && line.find(inode) != std::string::npos)
            return true;
        // Ends the polling early if the start did not wait at all; the check of `done` below then
        // reports it without the full 10 s.
        return done.load();
      },
      std::chrono::seconds(10)));
  struct stat now {};
  EXPECT_FALSE(done) << "the start went ahead while the lock was held";
  EXPECT_EQ(::stat(path_.c_str(), &now), 0);
  // Taking the path over means removing the file and binding a new one, which would show as
  // another inode.
  EXPECT_EQ(now.st_ino, stale.st_ino) << "the socket was taken over under the holder's feet";
  ::close(lock);
  start.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(guard) << "with the lock released, the start takes the stale socket over";
}

TEST_F(GuardTest, AnEndingInstanceLeavesASuccessorsSocketAlone) {
  auto first = SingleInstance::acquire(path_, {"/p/vorna"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  // Someone removed our socket file and another instance bound the path since.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // Stands in for the successor: only the file and its inode matter here, so nothing has to listen
  // on it.
  leave_stale_socket();
  struct stat successor {};
  ASSERT_EQ(::stat(path_.c_str(), &successor), 0);
  // Ending the first instance must compare the file at the path with the one it bound itself.
  // Removing by name alone would take the successor's socket away, and later starts could not find
  // it.
  first->reset();
  struct stat now {};
  ASSERT_EQ(::stat(path_.c_str(), &now), 0) << "the successor's socket file is still there";
  EXPECT_EQ(now.st_ino, successor.st_ino);
}

// 20 real processes started at once: one becomes the first instance, the other 19 hand their
// arguments to it.
TEST_F(GuardTest, TwentyStartsAtOnceLeaveOneFirstInstance) {
  constexpr int kStarts = 20;
  // The race is over in microseconds: a single round may pass by luck where the guard is wrong.
  constexpr int kRounds = 40;
  const struct {
    const char* name;
    bool stale;
  } cases[] = {{"nothing there yet", false}, {"a stale socket left behind", true}};
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::error_code ec;
      stdfs::remove(path_, ec);
      // The stale file can only be bound because the path was cleared just above.
      if (c.stale) leave_stale_socket();
      // The helper appends to its record, so each round of each case needs a name of its own, such
      // as record-3 and record-3-stale. Otherwise lines of an earlier round would be counted
      // again.
      const std::string record =
          dir_ + "/record-" + std::to_string(round) + (c.stale ? "-stale" : "");

      // Every start signals on `ready` once loaded and then waits on `gate`, so that all of them
      // enter the guard together.
      int ready[2], gate[2];
      // Made without close-on-exec, so that the descriptors whose numbers go into the environment
      // are still open in the helper after exec.
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(gate), 0);
      const std::string ready_fd = std::to_string(ready[1]), gate_fd = std::to_string(gate[0]);
      std::map<pid_t, int> starts;  // pid → index
      for (int i = 0; i < kStarts; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child drops the ends it does not use. A copy of gate[1] left open in any child would
        // keep the gate from ever reading end of file, and no start would go on.
        if (pid == 0) {
          ::close(ready[0]);
          ::close(gate[1]);
          ::setenv("VORNA_SI_READY_FD", ready_fd.c_str(), 1);
          ::setenv("VORNA_SI_GATE_FD", gate_fd.c_str(), 1);
          std::string link = "vorna://open/" + std::to_string(i);
          std::string expected = std::to_string(kStarts - 1);
          ::execl(VORNA_SI_HELPER, VORNA_SI_HELPER, path_.c_str(), record.c_str(), expected.c_str(),
                  "5000", "/p/vorna", link.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        starts[pid] = i;
      }
      ::close(ready[1]);
      ::close(gate[0]);
      char byte;
      // Each helper writes one byte, so the bytes count the starts. With the parent's own write
      // end closed, read() returns 0 once no child holds one, so a helper that died early ends
      // this loop and does not hang it.
      int loaded = 0;
      while (loaded < kStarts && ::read(ready[0], &byte, 1) == 1) ++loaded;
      ::close(ready[0]);
      // Not an ASSERT_: returning here would leave the children behind unreaped. The gate is
      // opened and they are collected in either case.
      EXPECT_EQ(loaded, kStarts);
      ::close(gate[1]);  // all at once

      std::map<int, std::vector<int>> by_code;  // exit code → indexes
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Polls without blocking so that the deadline can be checked. 60 s is far above the 5000 ms
      // each helper is given, so only a start that hangs reaches it; the rest are then killed and
      // reaped before the test fails.
      while (!starts.empty()) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0 && starts.count(pid)) {
          by_code[WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)].push_back(
              starts[pid]);
          starts.erase(pid);
        } else if (std::chrono::steady_clock::now() > deadline) {
          for (auto [p, i] : starts) ::kill(p, SIGKILL);
          for (auto [p, i] : starts) ::waitpid(p, nullptr, 0);
          FAIL() << starts.size() << " starts did not end";
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      // Code 10 means that this one process took all 19 hand-overs. Two first instances would
      // share them, and both would time out with 11. A code nobody returned reads as an empty
      // list, so its count is 0.
      ASSERT_EQ(by_code[10].size(), 1u)
          << "exactly one first instance that took every hand-over; " << by_code[11].size()
          << " timed out, " << by_code[2].size() << " failed to start the guard";
      EXPECT_EQ(by_code[0].size(), size_t{kStarts - 1}) << "every other start handed over";

      std::set<std::string> expected, recorded;
      // The winner's link is left out, since its own arguments are handed to nobody.
      for (int i = 0; i < kStarts; ++i)
        if (i != by_code[10][0])
          expected.insert(nlohmann::json({"/p/vorna", "vorna://open/" + std::to_string(i)}).dump());
      std::ifstream in(record);
      size_t lines = 0;
      for (std::string line; std::getline(in, line); ++lines) recorded.insert(line);
      // The set alone would hide a list delivered twice: 19 different lines and one repeated still
      // make a set of 19. The line count shows the twentieth.
      EXPECT_EQ(lines, size_t{kStarts - 1});
      EXPECT_EQ(recorded, expected);
      EXPECT_FALSE(stdfs::exists(path_)) << "the socket goes with the first instance";
    }
  }
}

}  // namespace

namespace {

// The error gives the place of the flaw, down to the index: hand-over.args[1] is the second
// argument. Text that does not parse has no place to name and gets a plain sentence.
TEST(HandOver, ADamagedMessageIsRefusedWithItsFirstFlaw) {
  using vorna::desktop::decode_hand_over;
  const struct {
    const char* name;
    std::string text, error;
  } cases[] = {
      {"not JSON", R"({"args": [)", "it is not JSON"},
      {"not an object", R"(["/p/vorna"])", "hand-over: invalid type: an array, expected an object"},
      {"no args", R"({"cwd": "/"})", "hand-over.args: missing required key `args`"},
      {"args a text", R"({"args": "/p/vorna", "cwd": "/"})",
       "hand-over.args: invalid type: a string, expected an array"},
      {"an argument a number", R"({"args": ["/p/vorna", 7], "cwd": "/"})",
       "hand-over.args[1]: invalid type: the integer 7, expected a string"},
      {"no cwd", R"({"args": []})", "hand-over.cwd: missing required key `cwd`"},
      {"cwd null", R"({"args": [], "cwd": null})",
       "hand-over.cwd: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decode_hand_over(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // An unknown key is passed over and is no flaw, so a message with more fields than these two can
  // still be read.
  const auto read = decode_hand_over(R"({"args": ["/p/vorna", "x"], "cwd": "/h", "more": 1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (vorna::desktop::HandOver{{"/p/vorna", "x"}, "/h"}));
}

}  // namespace
