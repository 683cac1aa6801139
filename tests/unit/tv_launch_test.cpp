// Locating and launching TradingView, the status, the Windows command texts and the command
// arguments, on a fake system and a fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "base/pool.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/tv_commands.h"
#include "support/fake_system.h"
#include "support/support.h"
#include "system/system.h"
#include "tv/launch.h"
#include "tv/link.h"
#include "tv/records.h"
#include "tv/socket.h"
#include "tv_peer.h"

namespace vorna::tv {
namespace {

using support::error_of;

using nlohmann::json;
using system::Activation;
using system::RegistryRoot;
using testing::Peer;
using namespace std::chrono_literals;

// Held as a std::string so that the tests can build longer key paths from it with `+`.
const std::string kPackages(kPackagesKey);

// A system whose registry, environment, files and processes are whatever the test says. Not the
// shared RecordingSystem: the launch's cases read the order of everything the link asked (checks,
// starts, polite and forced stops, activations) and need a process that takes several polite stops
// to end, or never ends politely.
class FakeSystem final : public system::System {
 public:
  // The tests set these fields directly, also between two launches of one test, to change what the
  // link finds the next time it asks.
  system::MemoryRegistry registry_;
  // Holds just the variables a test has set. A missing one reads as nullopt, not as an empty text,
  // so a folder whose variable is unset gives no path at all.
  std::map<std::string, std::string> env_;
  std::set<std::string> files_;
  // Atomic because a launch may run on its own thread while the test reads or sets it. A
  // successful spawn sets it, so a test that launches twice has to reset it, or the second launch
  // finds TradingView running.
  std::atomic<bool> running_{false};
  // Polite stops needed before the process goes (-1: it never goes politely).
  std::atomic<int> polite_stops_to_end_{1};
  std::vector<std::string> calls_;  // what the link asked, in order
  // When set, each start fails with this text, after the call is recorded and the hook has run,
  // and running_ keeps its value.
  std::optional<std::string> spawn_error_;
  std::function<void()> on_spawn_;  // runs inside each start, before TradingView "runs"
  // By default an activation fails at its first stage, so a packaged install goes on to the direct
  // start unless the test chooses another outcome.
  Activation activation_{Activation::Stage::CreateManager, system::kClassNotRegistered};
  std::mutex mu_;

  // The lock covers just the push, so a hook that blocks inside a start never keeps another thread
  // from recording its own call.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the test can look through it while a launch thread
  // still adds calls.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  system::Registry& registry() override { return registry_; }
  std::optional<std::string> env(std::string_view name) override {
    const auto it = env_.find(std::string(name));
    return it == env_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> local_app_data() override { return env("LOCALAPPDATA"); }
  std::optional<std::string> program_files() override { return env("PROGRAMFILES"); }
  bool is_file(const std::string& path) override { return files_.contains(path); }
  std::uint32_t process_id() override { return 4242; }
  bool process_running(const std::vector<std::string>& names) override {
    EXPECT_EQ(names, (std::vector<std::string>{"TradingView.exe"}));
    return running_;
  }
  void stop_processes(const std::vector<std::string>&, bool force) override {
    record(force ? "kill" : "stop");
    if (force || (polite_stops_to_end_ > 0 && --polite_stops_to_end_ == 0)) running_ = false;
  }
  Result<std::uint32_t> spawn_detached(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& = {}) override {
    std::string call = "spawn " + program;
    for (const auto& a : args) call += " " + a;
    record(call);
    if (on_spawn_) on_spawn_();
    if (spawn_error_) return fail(*spawn_error_);
    running_ = true;
    return 99u;
  }
  Status check_program(const std::string& program) override {
    record("check " + program);
    if (spawn_error_) return fail(*spawn_error_);
    return ok();
  }
  std::string run_hidden(const std::string&, const std::vector<std::string>&,
                         std::chrono::milliseconds) override {
    return {};
  }
  Activation activate_application(std::string_view aumid, std::string_view args) override {
    record("activate " + std::string(aumid) + " " + std::string(args));
    return activation_;
  }
};

// The shell's TradingView commands over one link, called as the page calls them: each answer is
// awaited (bounded) before call() returns.
class LinkTable {
 public:
  // The context owns the link from here on. The commands are registered before any call() can
  // reach the table.
  explicit LinkTable(std::unique_ptr<TvLink> link) {
    ctx_.tv = std::move(link);
    shell::add_tv_commands(table_);
  }
  TvLink& link() { return *ctx_.tv; }
  bool has(std::string_view command) const { return table_.has(command); }
  // Makes an asynchronous command look synchronous: the dispatcher's callback fulfils a promise,
  // and the calling thread waits on its future. An answer that does not come becomes a failed
  // Result, so a stuck command shows up as a wrong error text and does not hang the test run.
  Result<nlohmann::ordered_json> call(const std::string& command,
                                      const json& args = json::object()) {
    desktop::Invocation invocation;
    invocation.command = command;
    invocation.window_label = "main";
    invocation.args = std::make_shared<const json>(args);
    // Shared with the callback, since an answer may come after call() has given up. A promise on
    // this stack frame would be gone by then.
    auto answer = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto future = answer->get_future();
    table_.dispatch(ctx_, invocation, [answer](Result<nlohmann::ordered_json> r) {
      answer->set_value(std::move(r));
    });
    if (future.wait_for(10s) != std::future_status::ready) return fail("no answer in time");
    return future.get();
  }

 private:
  // Members are built in the order of declaration, and both links_ and ctx_ take earlier ones in
  // their initialisers, so app_, autostart_, links_ and the two pools have to stay above ctx_.
  desktop::MemoryApp app_;
  desktop::MemoryAutostart autostart_;
  desktop::MemoryDeepLinks links_{app_};
  TaskPool async_{"async", 1};
  TaskPool blocking_{"blocking", 1};
  shell::Context ctx_{
      app_, RealClock::instance(), {"/opt/vorna"}, autostart_, links_, async_, blocking_, ""};
  shell::Dispatcher table_;
};

// Virtual time that moves by each sleep at once, so a launch runs its 25 s in microseconds. A test
// can hold sleepers to look at the link while a launch waits.
class InstantClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Records the pause and moves the time before it may block, so a held sleeper has already slept
  // as far as now() tells. Without a hold the predicate is true at once and the lock is not
  // released between the two changes of sleeping_.
  void sleep_for(Duration d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    --sleeping_;
  }
  // Has to be switched on before the launch starts, or its sleeps rush past. Switching it off
  // wakes the held sleepers, and later sleeps return at once again.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Waits up to 10 s of real time for a sleeper and returns false if none came. It is useful only
  // under hold(true): otherwise sleeping_ is back at 0 before the lock is free, and nobody can see
  // it raised.
  bool wait_sleeping() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleeping_ > 0; });
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // Mutable because now() and sleeps() are const and still have to lock. It guards all the fields
  // below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Starts 1000 hours after the clock's zero, so a default TimePoint lies well in the past.
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
  std::vector<Duration> sleeps_;
  int sleeping_ = 0;
  bool hold_ = false;
};

// The smallest settings the tests need: one native path as the last resort and the process name
// that FakeSystem expects. The members not named here keep their defaults.
InstallSettings windows_like() {
  return {.native_exe_paths = {"/opt/tv"}, .process_names = {"TradingView.exe"}};
}

// Candidates are added from the weakest to the strongest and none is taken away, so each new
// answer also proves that it outranks all those found before it.
TEST(LocateExe, TriesThePackagesThenTheFoldersThenTheNativePaths) {
  FakeSystem sys;
  const InstallSettings settings = windows_like();
  EXPECT_EQ(locate_exe(sys, settings), std::nullopt);

  sys.files_.insert("/opt/tv");
  EXPECT_EQ(locate_exe(sys, settings), "/opt/tv");

  sys.env_["PROGRAMFILES"] = "C:\\Program Files";
  sys.files_.insert("C:\\Program Files\\TradingView\\TradingView.exe");
  EXPECT_EQ(locate_exe(sys, settings), "C:\\Program Files\\TradingView\\TradingView.exe");

  // This folder is written with slashes and ends in one. The expected path goes on with slashes
  // and doubles none, while the Program Files path above was joined with backslashes.
  sys.env_["LOCALAPPDATA"] = "/home/u/.local/share/";
  sys.files_.insert("/home/u/.local/share/TradingView/TradingView.exe");
  EXPECT_EQ(locate_exe(sys, settings), "/home/u/.local/share/TradingView/TradingView.exe");

  // Packages: only TradingView.Desktop_ keys, in enumeration order, whose exe exists.
  const std::string root = "C:\\Program Files\\WindowsApps\\";
  // Its exe exists, so only the key's name can rule it out. Were the name not checked, this entry
  // would win, as it is enumerated first.
  sys.registry_.set_string(RegistryRoot::CurrentUser, kPackages + "\\Other.App_1__x",
                           "PackageRootFolder", root + "Other");
  sys.files_.insert(root + "Other\\TradingView.exe");
  // The right name, but no such file. The search has to move on to the next package and neither
  // stop here nor fall back to the folders.
  sys.registry_.set_string(RegistryRoot::CurrentUser, kPackages + "\\TradingView.Desktop_1__a",
                           "PackageRootFolder", root + "Missing");
  sys.registry_.set_string(RegistryRoot::CurrentUser, kPackages + "\\TradingView.Desktop_2__a",
                           "PackageRootFolder", root + "TV2");
  sys.files_.insert(root + "TV2\\TradingView.exe");
  EXPECT_EQ(locate_exe(sys, settings), root + "TV2\\TradingView.exe");
}

// The port is (clock value xor process id) % 40000 + 20000, so it runs from 20000 to 59999 and
// fits 16 bits.
TEST(LaunchPort, MixesTheClockWithTheProcessIdIntoTheRange) {
  EXPECT_EQ(launch_port_from(0, 0), 20000);
  EXPECT_EQ(launch_port_from(123456789, 4242), (123456789u ^ 4242u) % 40000 + 20000);
  // The largest process id shows that the xor is taken in unsigned 32 bits: 999999999 ^ 0xFFFFFFFF
  // is 3294967296, its remainder by 40000 is 7296, and the port is 27296. Signed arithmetic could
  // give a negative remainder and a port below the range.
  EXPECT_EQ(launch_port_from(999'999'999, 0xFFFFFFFF),
            (999'999'999u ^ 0xFFFFFFFFu) % 40000 + 20000);
  FakeSystem sys;
  // The draws here use the system itself and differ from run to run, so only the range can be
  // checked.
  for (int i = 0; i < 1000; ++i) {
    const std::uint16_t port = launch_port(sys);
    ASSERT_GE(port, 20000);
    ASSERT_LE(port, 59999);
  }
}

TEST(LaunchPort, APortAnotherProgramHoldsIsDrawnAgain) {
  FakeSystem sys;
  std::vector<std::uint16_t> asked;
  // The first three draws are held by someone else: the fourth is the launch's.
  const std::uint16_t port = launch_port_skipping(sys, [&](std::uint16_t p) {
    // The draw is stored before the size is compared, so the sizes seen are 1, 2, 3 and 4. The
    // first three answer "held", and the fourth ends the drawing.
    asked.push_back(p);
    return asked.size() <= 3;
  });
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(port, asked.back());
  // Everything held: the drawing stops after sixteen, with the last draw.
  asked.clear();
  // With no free port the function still returns one and does not loop for ever. The launch then
  // uses a port that was reported as held.
  const std::uint16_t last = launch_port_skipping(sys, [&](std::uint16_t p) {
    asked.push_back(p);
    return true;
  });
  EXPECT_EQ(asked.size(), 16u);
  EXPECT_EQ(last, asked.back());

  // The real test: a listener's port is taken, and free again once it closes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port stays 0 and the kernel picks a free one at bind. The test needs no fixed
  // number that might be in use on the machine.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose. It comes in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t held = ntohs(addr.sin_port);
  EXPECT_TRUE(local_port_taken(held));
  ::close(fd);
  EXPECT_FALSE(local_port_taken(held));
}

TEST(PackagedStart, PathsIdentityAndReasons) {
  const struct {
    const char* path;
    bool packaged;
  } paths[] = {
      {"C:\\Program Files\\WindowsApps\\TradingView.Desktop_1\\TradingView.exe", true},
      {"C:\\Program Files\\windowsapps\\x\\TradingView.exe", true},
      {"/mnt/c/WINDOWSAPPS/TradingView.exe", true},
      {"C:\\MyWindowsApps\\TradingView.exe", false},
      {"C:\\WindowsApps2\\TradingView.exe", false},
      {"C:\\Users\\u\\AppData\\Local\\TradingView\\TradingView.exe", false},
  };
  // The rows show that WindowsApps has to be a whole folder name: letter case and the kind of
  // slash do not matter, but MyWindowsApps and WindowsApps2 do not count.
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(is_packaged_path(p.path), p.packaged);
  }

  system::MemoryRegistry reg;
  EXPECT_EQ(package_identity(reg), std::nullopt);
  // The package name is the part before the first underscore, the publisher id the part after the
  // double one. The version and the architecture between them are dropped.
  const std::string key = kPackages + "\\TradingView.Desktop_2.14.0.0_x64__n534cwy3pjxzj";
  reg.add_key(RegistryRoot::CurrentUser, key);
  auto id = package_identity(reg);
  ASSERT_TRUE(id);
  // The key has no subkeys yet, so the package name also serves as the app id behind the
  // exclamation mark.
  EXPECT_EQ(id->app_user_model_id(), "TradingView.Desktop_n534cwy3pjxzj!TradingView.Desktop");
  // Capabilities is enumerated first and is not an application. The id has to come from the other
  // subkey, as the app_id check below shows.
  reg.add_key(RegistryRoot::CurrentUser, key + "\\Capabilities");
  reg.add_key(RegistryRoot::CurrentUser, key + "\\TradingView.Desktop.App");
  id = package_identity(reg);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->package_name, "TradingView.Desktop");
  EXPECT_EQ(id->publisher_id, "n534cwy3pjxzj");
  EXPECT_EQ(id->app_id, "TradingView.Desktop.App");
  // A package key that cannot be read gives no identity at all, not one with the fallback app id.
  reg.deny(RegistryRoot::CurrentUser, key);
  EXPECT_EQ(package_identity(reg), std::nullopt);

  // Here only single underscores separate the parts, so no publisher id can be found and there is
  // no identity.
  system::MemoryRegistry no_dunder;
  no_dunder.add_key(RegistryRoot::CurrentUser, kPackages + "\\TradingView.Desktop_1_x64_abc");
  EXPECT_EQ(package_identity(no_dunder), std::nullopt);

  // Creating the manager concerns no particular application, so its text leaves the id out, while
  // a failed activation names it. The code is padded to eight hex digits in both: 0x5 becomes
  // 0x00000005.
  EXPECT_EQ(activation_failure_reason({Activation::Stage::CreateManager, 0x80040154}, "A_b!C"),
            "activation manager: HRESULT 0x80040154");
  EXPECT_EQ(activation_failure_reason({Activation::Stage::Activate, 0x5}, "A_b!C"),
            "activate A_b!C: HRESULT 0x00000005");
  EXPECT_EQ(packaged_fallback_line("activate A_b!C: HRESULT 0x80070005"),
            "[tv] activate A_b!C: HRESULT 0x80070005; spawning the exe directly");
}

TEST(WindowsCommands, TasklistAndTaskkillTexts) {
  // The program and its arguments are kept apart, so the filter, which contains spaces, is a
  // single argument without any quoting.
  EXPECT_EQ(system::tasklist_command("TradingView.exe"),
            (system::CommandLine{"tasklist", {"/FI", "IMAGENAME eq TradingView.exe", "/NH"}}));
  // The polite and the forced stop differ in /F alone.
  EXPECT_EQ(system::taskkill_command("TradingView.exe", false),
            (system::CommandLine{"taskkill", {"/IM", "TradingView.exe"}}));
  EXPECT_EQ(system::taskkill_command("TradingView.exe", true),
            (system::CommandLine{"taskkill", {"/F", "/IM", "TradingView.exe"}}));
  // The image name is found whatever its letter case. The notice about no matching tasks and an
  // empty output both mean that the process is not running.
  EXPECT_TRUE(system::tasklist_lists("\r\nTRADINGVIEW.EXE   1234 Console  1  200,000 K\r\n",
                                     "TradingView.exe"));
  EXPECT_FALSE(
      system::tasklist_lists("INFO: No tasks are running which match the specified "
                             "criteria.\r\n",
                             "TradingView.exe"));
  EXPECT_FALSE(system::tasklist_lists("", "TradingView.exe"));
  // Eight digits even for 0, so the codes have one width wherever they are printed.
  EXPECT_EQ(system::hresult_text(0x80070005), "0x80070005");
  EXPECT_EQ(system::hresult_text(0), "0x00000000");
}

// A launch on the fake system: the clock is virtual, the port wait talks to `port`.
class LaunchTest : public ::testing::Test {
 protected:
  // Installs TradingView in the local folder: exe_ has to equal the path that locate_exe builds
  // from /lad, or each launch would answer "not installed".
  LaunchTest() {
    sys_.env_["LOCALAPPDATA"] = "/lad";
    sys_.files_.insert(exe_);
  }
  // A second call replaces the link, and references from the first are then dead. The system, the
  // port store and the clock live on, so recorded calls, saves and sleeps add up over a test.
  TvLink& link(std::uint16_t port) {
    TvSettings settings;
    settings.install = windows_like();
    settings.link.limits = {800ms, 1000ms, 1000ms};
    // Replaces the random draw with a known port, so a test can put a peer behind it or make sure
    // that nobody listens there.
    settings.choose_port = [port](system::System&) { return port; };
    link_.emplace(sys_, ports_, clock_, settings);
    return *link_;
  }
  Result<TvStatus> run(TvLink& l, bool restart) { return l.launch(restart); }

  const std::string exe_ = "/lad/TradingView/TradingView.exe";
  FakeSystem sys_;
  support::MemoryPortStore ports_;
  InstantClock clock_;
  // Declared last and so destroyed first, while the system, ports and clock it was built with
  // still exist.
  std::optional<TvLink> link_;
};

// The peer is given a port and closes it when the function returns, so a connection to that number
// is refused at once. A launch that fails this way runs through its attempts without waiting for
// network timeouts.
std::uint16_t refusing_port() {
  Peer gone([](int) {});
  return gone.port();
}

TEST_F(LaunchTest, StatusWithoutALink) {
  auto& l = link(refusing_port());
  EXPECT_EQ(l.status(), (TvStatus{"not_running", "", "", 0}));
  sys_.running_ = true;
  EXPECT_EQ(l.status(), (TvStatus{"running_unlinked", "", "", 0}));
  ports_.preset(refusing_port());  // a saved port that no longer answers
  EXPECT_EQ(l.status(), (TvStatus{"running_unlinked", "", "", ports_.tv_port()}));
  sys_.files_.clear();
  EXPECT_EQ(l.status(), (TvStatus{"not_installed", "", "", ports_.tv_port()}));
  auto r = l.launch(true);
  EXPECT_EQ(error_of(r), "TradingView Desktop is not installed");
  EXPECT_TRUE(sys_.calls().empty());
}

TEST_F(LaunchTest, RunningUnlinkedIsLeftAloneWithoutRestart) {
  sys_.running_ = true;
  auto r = run(link(refusing_port()), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, "running_unlinked");
  EXPECT_TRUE(sys_.calls().empty());
  EXPECT_EQ(ports_.saves(), 0);
}

TEST_F(LaunchTest, RestartStopsPolitelyThenStartsAndWaitsForThePort) {
  sys_.running_ = true;
  sys_.polite_stops_to_end_ = 1;
  const std::uint16_t port = refusing_port();
  auto& l = link(port);
  auto r = run(l, true);
  ASSERT_FALSE(r);
  // Every attempt was refused; the last error is the answer.
  EXPECT_EQ(r.error(), "Connection refused (os error 111)");
  EXPECT_EQ(sys_.calls(),
            (std::vector<std::string>{
                "stop", "spawn " + exe_ + " --remote-debugging-port=" + std::to_string(port)}));
  EXPECT_EQ(ports_.tv_port(), port);
  EXPECT_EQ(ports_.saves(), 1);
  // 25 s of 700 ms pauses, each followed by an attempt; the polite stop needed no poll.
  const auto sleeps = clock_.sleeps();
  EXPECT_EQ(sleeps.size(), 36u);
  EXPECT_EQ(sleeps.front(), 700ms);
}

TEST_F(LaunchTest, ForcedStopAfterSixSeconds) {
  sys_.running_ = true;
  // Polite stops never work here, so the launch has to resort to the forced one.
  sys_.polite_stops_to_end_ = -1;
  (void)run(link(refusing_port()), true);
  const auto calls = sys_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "stop");
  EXPECT_EQ(calls[1], "kill");
  EXPECT_EQ(calls[2].substr(0, 6), "spawn ");
  // Polls every 300 ms for 6 s, the 800 ms pause after the forced stop, then the port wait.
  const auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 21u);
  // 20 polls of 300 ms make the 6 s. Entry 20 is the pause after the forced stop, and the port
  // wait starts at entry 21, so the three phases can be told apart by their lengths.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(sleeps[i], 300ms) << i;
  EXPECT_EQ(sleeps[20], 800ms);
  for (std::size_t i = 21; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 700ms) << i;
  EXPECT_EQ(sleeps.size(), 21u + 36u);  // ceil(25 s / 700 ms) attempts
}

TEST_F(LaunchTest, TheWaitEndsWithTheLastErrorOrTheTimeoutText) {
  // Another program on the port answers every attempt.
  Peer other(
      [](int fd) {
        Peer::read_until(fd, "\r\n\r\n");
        const std::string body = R"({"User-Agent":"Mozilla/5.0 Chrome/156"})";
        Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
      },
      1000);
  auto r = run(link(other.port()), false);
  EXPECT_EQ(error_of(r), "the port is not TradingView's");

  TvSettings settings;
  settings.install = windows_like();
  settings.launch_wait = 0ms;
  settings.choose_port = [](system::System&) { return std::uint16_t{20001}; };
  TvLink no_wait(sys_, ports_, clock_, settings);
  sys_.running_ = false;
  EXPECT_EQ(error_of(no_wait.launch(false)), "TradingView did not answer in time");
  EXPECT_EQ(ports_.tv_port(), 20001);
}

TEST_F(LaunchTest, StartFailureAndPackagedFallback) {
  sys_.spawn_error_ = "No such file or directory (os error 2)";
  EXPECT_EQ(error_of(run(link(refusing_port()), false)),
            "could not start TradingView: No such file or directory (os error 2)");
  EXPECT_EQ(ports_.saves(), 0);

  // A packaged install whose activation fails is started directly, after a line on stderr.
  sys_.spawn_error_.reset();
  sys_.files_.clear();
  const std::string key = kPackages + "\\TradingView.Desktop_2.14.0.0_x64__pub";
  const std::string folder =
      "C:\\Program Files\\WINDOWSAPPS\\TradingView.Desktop_2.14.0.0_x64__pub";
  sys_.registry_.set_string(RegistryRoot::CurrentUser, key, "PackageRootFolder", folder);
  sys_.registry_.add_key(RegistryRoot::CurrentUser, key + "\\App");
  sys_.files_.insert(folder + "\\TradingView.exe");
  sys_.activation_ = {Activation::Stage::Activate, 0x80070005};
  const std::uint16_t port = refusing_port();
  ::testing::internal::CaptureStderr();
  (void)run(link(port), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string arg = "--remote-debugging-port=" + std::to_string(port);
  EXPECT_EQ(err,
            "[tv] activate TradingView.Desktop_pub!App: HRESULT 0x80070005; spawning the "
            "exe directly\n");
  auto calls = sys_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "activate TradingView.Desktop_pub!App " + arg);
  EXPECT_EQ(calls[2], "spawn " + folder + "\\TradingView.exe " + arg);

  // A successful activation starts nothing else.
  sys_.activation_ = {Activation::Stage::Started, 0};
  sys_.running_ = false;
  (void)run(link(port), false);
  calls = sys_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "activate TradingView.Desktop_pub!App " + arg);
}

TEST_F(LaunchTest, StatusProceedsWhileALaunchWaits) {
  const std::uint16_t port = refusing_port();
  auto& l = link(port);
  clock_.hold(true);
  auto done = std::async(std::launch::async, [&] { return l.launch(false); });
  ASSERT_TRUE(clock_.wait_sleeping());
  // The launch sleeps between attempts without the lock; the status already probes the new port.
  EXPECT_EQ(ports_.tv_port(), port);
  EXPECT_EQ(l.status(), (TvStatus{"running_unlinked", "", "", port}));
  clock_.hold(false);
  EXPECT_FALSE(done.get());
}

// A TradingView endpoint with no chart pages, answering any number of requests one by one.
void answer_as_tradingview(int fd) {
  const std::string request = Peer::read_until(fd, "\r\n\r\n");
  // The version answer carries the TVDesktop mark, from which the status takes 2.14.0. Any other
  // request gets an empty page list, so the link stands with no chart and an empty user.
  const std::string body = request.starts_with("GET /json/version")
                               ? R"({"User-Agent":"Mozilla/5.0 TVDesktop/2.14.0 Chrome/128"})"
                               : "[]";
  Peer::send(
      fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Counts by prefix because a spawn entry goes on with the path and the port, which the callers do
// not want to repeat.
std::size_t count_starting(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::count_if(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.starts_with(prefix); });
}

TEST_F(LaunchTest, TwoLaunchesAtOnceStartTradingViewOnce) {
  Peer tv(answer_as_tradingview, 100);
  const std::uint16_t other = refusing_port();
  std::atomic<int> chosen{0};
  TvSettings settings;
  settings.install = windows_like();
  settings.link.limits = {800ms, 1000ms, 1000ms};
  settings.choose_port = [&](system::System&) { return chosen++ == 0 ? tv.port() : other; };
  TvLink l(sys_, ports_, clock_, settings);
  // The first launch is held inside its start until a second start came, or for half a second:
  // long enough for the second launch to start TradingView too if nothing kept it from that.
  std::mutex mu;
  std::condition_variable cv;
  int spawns = 0;
  std::promise<void> first_in;
  sys_.on_spawn_ = [&] {
    std::unique_lock lock(mu);
    if (++spawns == 1) {
      first_in.set_value();
      cv.wait_for(lock, 500ms, [&] { return spawns > 1; });
    } else {
      cv.notify_all();
    }
  };
  auto first = std::async(std::launch::async, [&] { return l.launch(false); });
  first_in.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return l.launch(false); });
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(count_starting(sys_.calls(), "spawn "), 1u);
  EXPECT_EQ(ports_.saves(), 1);
  // Both answer the one link, on the port that is saved.
  EXPECT_EQ(*a, (TvStatus{"linked", "2.14.0", "", tv.port()}));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(ports_.tv_port(), tv.port());
  EXPECT_EQ(l.status(), *a);
}

TEST_F(LaunchTest, AConnectionMadeDuringTheWaitIsKept) {
  Peer tv(answer_as_tradingview, 100);
  auto& l = link(tv.port());
  // The held pause comes before the launch's first attempt, so the connection made below can only
  // be the status's.
  clock_.hold(true);
  auto done = std::async(std::launch::async, [&] { return l.launch(false); });
  ASSERT_TRUE(clock_.wait_sleeping());
  // A tv_status meanwhile links the saved port, and something is drawn through that connection
  // (a new connection would clear its pages).
  EXPECT_EQ(l.status().state, "linked");
  // The callback gets a null pointer when there is no link, so it checks before it writes. The
  // user name serves as a mark: a fresh connection to this peer has an empty one.
  l.with_connection([](TvConnection* c) {
    ASSERT_NE(c, nullptr);
    c->user = "drawn meanwhile";
  });
  clock_.hold(false);
  const auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  // The launch answers from the connection it found when it woke, so the mark is in its answer
  // too.
  EXPECT_EQ(r->user, "drawn meanwhile");
  l.with_connection([](TvConnection* c) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->user, "drawn meanwhile") << "the launch replaced the connection";
  });
}

// stop() at quit: a launch that waits for TradingView ends, and every command fails at once.
TEST(Stop, EndsAWaitingLaunchAndRefusesCommands) {
  const std::string exe = "/lad/TradingView/TradingView.exe";
  FakeSystem sys;
  sys.env_["LOCALAPPDATA"] = "/lad";
  sys.files_.insert(exe);
  support::MemoryPortStore ports;
  FakeClock clock;
  TvSettings settings;
  settings.install = windows_like();
  settings.link.limits = {800ms, 1000ms, 1000ms};
  const std::uint16_t port = refusing_port();
  settings.choose_port = [port](system::System&) { return port; };
  LinkTable table(std::make_unique<TvLink>(sys, ports, clock, settings));
  TvLink& l = table.link();
  auto done = std::async(std::launch::async, [&] { return l.launch(false); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  l.stop();
  l.stop();  // twice is fine
  EXPECT_TRUE(l.stopping());
  // The pause under way runs out in virtual time; no attempt follows it.
  clock.advance(700ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the launch still waits";
  EXPECT_EQ(error_of(done.get()), "VORNA is quitting");
  EXPECT_EQ(clock.sleepers(), 0u);

  const std::pair<const char*, json> commands[] = {
      {"tv_status", json()},
      {"tv_launch", {{"restart", true}}},
      {"tv_charts", json()},
      {"tv_set_levels", {{"tab", "t"}, {"chartId", "c"}, {"levels", json::array()}}},
      {"tv_clear", json()},
      {"tv_set_skin", {{"skin", nullptr}}},
      {"tv_skin_file", json()},
      {"tv_skin_file_id", json()},
      {"tv_skin_file_clear", json()},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(table.has(command));
    EXPECT_EQ(error_of(table.call(command, args)), "VORNA is quitting");
  }
  EXPECT_FALSE(table.has("quit_app")) << "not a command of the link";
  EXPECT_EQ(error_of(l.launch(true)), "VORNA is quitting");
  EXPECT_EQ(count_starting(sys.calls(), "spawn "), 1u);
}

TEST(Stop, WakesALaunchThatWaitsInRealTime) {
  FakeSystem sys;
  sys.env_["LOCALAPPDATA"] = "/lad";
  sys.files_.insert("/lad/TradingView/TradingView.exe");
  support::MemoryPortStore ports;
  TvSettings settings;
  settings.install = windows_like();
  settings.launch_wait = 60s;
  settings.launch_poll = 20s;  // one pause longer than the wait below allows
  const std::uint16_t port = refusing_port();
  settings.choose_port = [port](system::System&) { return port; };
  TvLink l(sys, ports, RealClock::instance(), settings);
  auto done = std::async(std::launch::async, [&] { return l.launch(false); });
  // Once TradingView is started the launch waits for its port, which never opens.
  ASSERT_TRUE(support::eventually([&] {
    for (const auto& c : sys.calls())
      if (c.starts_with("spawn ")) return true;
    return false;
  }));
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << "the launch did not wait";
  l.stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the launch still waits";
  EXPECT_EQ(error_of(done.get()), "VORNA is quitting");
}

TEST(Answers, MembersInTheirOrder) {
  FakeSystem sys;  // nothing installed
  support::MemoryPortStore ports;
  LinkTable table(std::make_unique<TvLink>(sys, ports));
  static_assert(std::is_same_v<decltype(to_json(TvStatus())), nlohmann::ordered_json>);
  static_assert(std::is_same_v<decltype(to_json(TvCharts())), nlohmann::ordered_json>);
  auto status = table.call("tv_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"state":"not_installed","version":"","user":"","port":0})");
  const TvCharts charts{"u", {{"t", "c1", 3, true, "S", "P", "T", "E", true}}};
  EXPECT_EQ(to_json(charts).dump(),
            R"({"user":"u","charts":[{"tab":"t","id":"c1","index":3,"active":true,"symbol":"S",)"
            R"("proName":"P","type":"T","exchange":"E","cfd":true}]})");
}

TEST(LinkCommands, NeedALinkAndKnowTheirNames) {
  FakeSystem sys;
  sys.env_["LOCALAPPDATA"] = "/nonexistent/vorna-link-commands";  // no media there
  support::MemoryPortStore ports;
  LinkTable table(std::make_unique<TvLink>(sys, ports));
  for (const char* command : {"tv_charts", "tv_clear"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(table.call(command)), "not linked to TradingView");
  }
  auto levels =
      table.call("tv_set_levels", {{"tab", "t"}, {"chartId", "c"}, {"levels", json::array()}});
  EXPECT_EQ(error_of(levels), "not linked to TradingView");
  for (const json& skin : {json(), json{{"scene", "comet"}, {"ink", 0.5}}}) {
    auto set = table.call("tv_set_skin", {{"skin", skin}});
    EXPECT_EQ(error_of(set), "not linked to TradingView") << skin;
  }
  // The arguments are read before the link is asked.
  EXPECT_EQ(error_of(table.call("tv_launch")),
            "invalid args `restart` for command `tv_launch`: missing required key `restart`");
  // The media store needs no link: no media is the empty id, clearing answers null.
  EXPECT_EQ(table.call("tv_skin_file_id"), nlohmann::ordered_json(""));
  EXPECT_EQ(table.call("tv_skin_file_clear"), nlohmann::ordered_json());
  for (const char* command :
       {"tv_status", "tv_launch", "tv_charts", "tv_set_levels", "tv_clear", "tv_set_skin",
        "tv_skin_file", "tv_skin_file_id", "tv_skin_file_clear"})
    EXPECT_TRUE(table.has(command)) << command;
  for (const char* other : {"tv_skin", "quit_app", ""}) {
    EXPECT_FALSE(table.has(other)) << other;
  }
}

// -------------------------------------------------------------------------------------------
// Arguments and records

TEST(Arguments, TypesAreStrict) {
  // The required members of a level except width and style, which each row adds, so a row differs
  // from the accepted first one in a single point.
  const std::string base = R"("key":"k","price":1.5,"text":"t","color":"red")";
  const struct {
    // Kept as JSON text, so that 1.5, -1 and null reach the reader as a page's message would bring
    // them. Numbers from 0 to 255 pass here, and wanted_level narrows them further later on.
    std::string args;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"tab":"t","chartId":"c","levels":[{)" + base + R"(,"width":255,"style":0}]})", ""},
      {R"({"tab":"t","chartId":"c","levels":[{)" + base + R"(,"width":300,"style":0}]})",
       "levels[0].width: invalid type: the integer 300, expected an integer 0..255"},
      {R"({"tab":"t","chartId":"c","levels":[{)" + base + R"(,"width":-1,"style":0}]})",
       "levels[0].width: invalid type: the integer -1, expected an integer 0..255"},
      {R"({"tab":"t","chartId":"c","levels":[{)" + base + R"(,"width":1.5,"style":0}]})",
       "levels[0].width: invalid type: the number 1.5, expected an integer 0..255"},
      {R"({"tab":"t","chartId":"c","levels":[{)" + base + R"(,"width":1,"style":"0"}]})",
       "levels[0].style: invalid type: a string, expected an integer 0..255"},
      {R"({"tab":"t","chartId":"c","levels":[{)" + base + R"(,"width":1,"style":0,"bold":"yes"}]})",
       "levels[0].bold: invalid type: a string, expected a boolean"},
      {R"({"tab":"t","chartId":"c","levels":[{)" + base +
           R"(,"width":1,"style":0,"bandHalf":null}]})",
       "levels[0].bandHalf: invalid type: null, expected a number"},
      {R"({"tab":"t","chartId":"c","levels":[{"key":"k","price":1,"text":"t","width":1,"style":0}]})",
       "levels[0].color: missing required key `color`"},
      {R"({"tab":"t","chartId":"c","levels":[5]})",
       "levels[0]: invalid type: the integer 5, expected an object"},
      {R"({"tab":"t","chartId":"c","levels":{}})", "invalid type: an object, expected an array"},
      {R"({"tab":"t","levels":[]})", "missing required key `chartId`"},
      {R"({"tab":7,"chartId":"c","levels":[]})", "invalid type: the integer 7, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = set_levels_args(json::parse(c.args));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // The start and the end of the text are checked separately, as the argument named between
      // them differs from row to row.
      EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
      EXPECT_TRUE(r.error().ends_with("for command `tv_set_levels`: " + c.error)) << r.error();
    }
  }
  EXPECT_EQ(launch_args({{"restart", true}}), true);
  EXPECT_EQ(error_of(launch_args(json::object())),
            "invalid args `restart` for command `tv_launch`: missing required key `restart`");
  // 1 is not taken for true: numbers are never converted to booleans.
  EXPECT_EQ(error_of(launch_args({{"restart", 1}})),
            "invalid args `restart` for command `tv_launch`: invalid type: the integer 1, expected "
            "a boolean");
}

TEST(Levels, KeysNameOneDrawingEach) {
  // A band half above 0 gives the level a second drawing, named by its key with "/band" added.
  // That name is what the clashing rows below collide with.
  const auto lvl = [](const std::string& key, double band_half = 0) {
    return json{{"key", key}, {"price", 1}, {"text", "t"},          {"color", "r"},
                {"width", 1}, {"style", 0}, {"bandHalf", band_half}};
  };
  // Each drawing needs a name of its own. x with a half of 0.5 also takes "x/band", so no other
  // level may use that key, whichever of the two is listed first. With a half of 0 there is no
  // band and the name stays free.
  const struct {
    const char* name;
    json levels;
    std::string error;  // empty: accepted
  } cases[] = {
      {"distinct keys", {lvl("a", 1), lvl("b", 1), lvl("c")}, ""},
      {"keys that mean something to a script", {lvl("__proto__", 1), lvl("constructor")}, ""},
      {"a repeated key", {lvl("a"), lvl("b"), lvl("a")}, "level a is given twice"},
      {"the band key of a level with a band",
       {lvl("x", 1), lvl("x/band")},
       "level x/band clashes with the band of level x"},
      {"the band key listed first",
       {lvl("x/band"), lvl("x", 0.5)},
       "level x/band clashes with the band of level x"},
      {"the band key of a level without a band", {lvl("x"), lvl("x/band")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set_levels_args({{"tab", "t"}, {"chartId", "c"}, {"levels", c.levels}});
    // An accepted list gives an empty error text, so one comparison serves both kinds of row.
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST(Levels, NormalisationTable) {
  auto parsed = set_levels_args(json::parse(
      R"({"tab":"t","chartId":"c","levels":[{"key":"k","price":2,"text":"t","color":"red","width":0,"style":0}]})"));
  ASSERT_TRUE(parsed) << parsed.error();
  const TvLevel defaults = parsed->levels.at(0);
  // Checks the defaults of the members left out above, such as font size 11 and opacity 12. The
  // width given as 0 is already raised to 1.
  EXPECT_EQ(wanted_level(defaults),
            json::parse(R"({"key":"k","price":2.0,"text":"t","color":"red","width":1,"style":0,
                            "bandHalf":0.0,"fontSize":11,"bold":false,"italic":false,
                            "labelAlign":"right","showPrice":true,"bandOpacity":12})"));
  // Values out of range are moved to the nearest bound, not refused: width to 1..4, style to at
  // most 2, font size to 8..24, opacity to at most 100. An alignment other than exactly "left" or
  // "center" becomes "right", so "Left" does too.
  const struct {
    const char* name;
    void (*change)(TvLevel&);
    const char* member;
    json sent;
  } cases[] = {
      {"width 0", [](TvLevel& l) { l.width = 0; }, "width", 1},
      {"width 3", [](TvLevel& l) { l.width = 3; }, "width", 3},
      {"width 255", [](TvLevel& l) { l.width = 255; }, "width", 4},
      {"style 2", [](TvLevel& l) { l.style = 2; }, "style", 2},
      {"style 3", [](TvLevel& l) { l.style = 3; }, "style", 2},
      {"font 0", [](TvLevel& l) { l.font_size = 0; }, "fontSize", 8},
      {"font 30", [](TvLevel& l) { l.font_size = 30; }, "fontSize", 24},
      {"font 12", [](TvLevel& l) { l.font_size = 12; }, "fontSize", 12},
      {"left", [](TvLevel& l) { l.label_align = "left"; }, "labelAlign", "left"},
      {"center", [](TvLevel& l) { l.label_align = "center"; }, "labelAlign", "center"},
      {"middle", [](TvLevel& l) { l.label_align = "middle"; }, "labelAlign", "right"},
      {"Left", [](TvLevel& l) { l.label_align = "Left"; }, "labelAlign", "right"},
      {"opacity 255", [](TvLevel& l) { l.band_opacity = 255; }, "bandOpacity", 100},
      {"opacity 40", [](TvLevel& l) { l.band_opacity = 40; }, "bandOpacity", 40},
      {"band half", [](TvLevel& l) { l.band_half = 0.25; }, "bandHalf", 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so one change cannot leak into the next.
    TvLevel l = defaults;
    c.change(l);
    EXPECT_EQ(wanted_level(l)[c.member], c.sent);
  }
}

// Takes the object by value, so the caller's chart stays as it was. An existing key is replaced
// and a missing one, such as cfd, is added.
json with(json object, const std::string& key, const json& value) {
  object[key] = value;
  return object;
}

TEST(Listing, DecodeRules) {
  const json chart = {{"id", "chart-0"},  {"index", 0},      {"active", true}, {"symbol", "A"},
                      {"proName", "X:A"}, {"type", "stock"}, {"exchange", "X"}};
  std::string user;
  std::vector<TvChart> out;
  // The tab comes from the caller, because the page's answer does not contain it. The charts are
  // appended to the list.
  ASSERT_TRUE(decode_listing({{"user", "u"}, {"charts", {chart}}}, "T1", user, out));
  EXPECT_EQ(user, "u");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tab, "T1");
  EXPECT_FALSE(out[0].cfd);  // absent counts as false
  // An absent cfd is fine, but one of the wrong type spoils the answer. The row with two charts
  // has a good one first, so it shows that nothing is added until the whole list is read.
  const struct {
    const char* name;
    json answer;
  } nonsense[] = {
      {"not ready", {{"error", "the chart page is not ready"}}},
      {"no user", {{"charts", json::array()}}},
      {"charts not a list", {{"user", ""}, {"charts", json::object()}}},
      {"negative index", {{"user", ""}, {"charts", {with(chart, "index", -1)}}}},
      {"cfd of the wrong type", {{"user", ""}, {"charts", {with(chart, "cfd", 1)}}}},
      {"id not a text", {{"user", ""}, {"charts", {chart, with(chart, "id", 3)}}}},
      {"null", json()},
  };
  for (const auto& c : nonsense) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, so that a row which overwrites the user before it fails is caught.
    // The list has to stay at the one chart from the good answer.
    user = "kept";
    EXPECT_FALSE(decode_listing(c.answer, "T2", user, out));
    EXPECT_EQ(user, "kept");
    EXPECT_EQ(out.size(), 1u) << "a page answering nonsense added charts";
  }
  TvCharts charts{"u", out};
  // The cfd that the page left out is written as false, so the receiver finds the member in the
  // answer.
  EXPECT_EQ(to_json(charts).dump(),
            R"({"user":"u","charts":[{"tab":"T1","id":"chart-0","index":0,"active":true,)"
            R"("symbol":"A","proName":"X:A","type":"stock","exchange":"X","cfd":false}]})");
}

}  // namespace
}  // namespace vorna::tv
