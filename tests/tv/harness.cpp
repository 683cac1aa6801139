#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "tv/socket.h"

namespace vorna::tv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTokenVar = "VORNA_TV_TEST_TOKEN";
// Stays -1 until the guard has forked the watchdog; no listed process has that pid, so descendants
// then leaves nothing out.
pid_t g_watchdog = -1;

struct Proc {
  pid_t pid;
  pid_t ppid;
  char state;
};

// Takes a snapshot of /proc, zombies included. A listed pid may have ended by the time the caller
// uses it, and the list is empty when /proc cannot be opened.
std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string text;
    try {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    // The command name in parentheses may itself hold spaces or ')', so fields are counted from
    // the last ')'. In "42 (a) b) S 7" that is index 8, which puts the state at 10 and the
    // parent's pid at 12.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    out.push_back({pid, static_cast<pid_t>(std::atoi(text.c_str() + close + 4)), text[close + 2]});
  }
  ::closedir(dir);
  return out;
}

// Live descendants of this process, the watchdog excepted.
std::vector<pid_t> descendants() {
  const auto procs = processes();
  std::map<pid_t, pid_t> parent;
  for (const auto& p : procs) parent[p.pid] = p.ppid;
  std::vector<pid_t> out;
  for (const auto& p : procs) {
    if (p.state == 'Z' || p.pid == g_watchdog) continue;
    // Climbs from parent to parent until it meets this process. With 30 under 20 under this
    // process, 30 is found on the second step. The snapshot is not atomic, so the 64-step bound
    // also ends a walk through inconsistent parents.
    pid_t q = p.ppid;
    for (int i = 0; i < 64 && q > 1; ++i) {
      if (q == ::getpid()) {
        out.push_back(p.pid);
        break;
      }
      q = parent.count(q) ? parent[q] : 0;
    }
  }
  return out;
}

// Collects any ended child without blocking, adopted orphans included. It takes the exit status
// away from any other code that waits for a particular child.
void reap() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Compares whole NUL-separated entries, so a token that merely begins with this one does not
// match. An environment that cannot be read gives an empty text and so false.
bool has_token(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t i = 0;
  while (i < env.size()) {
    const std::size_t end = env.find('\0', i);
    if (env.compare(i, (end == std::string::npos ? env.size() : end) - i, entry) == 0) return true;
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return false;
}

}  // namespace

std::string substitute_dir() {
  return (fs::path(VORNA_SOURCE_DIR) / "tests" / "tv-substitute").string();
}

std::string substitute_launcher() { return substitute_dir() + "/TradingView.exe"; }

// As a subreaper this process adopts orphaned descendants, so a helper whose parent has ended can
// still be found and reaped. The pipe's write end must not leak into spawned programs: a copy held
// there would keep the watchdog from seeing the end of the test process.
void init_process_guard() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Every process started from here on carries the token in its environment.
  std::random_device rd;
  // The random part keeps a reused pid from matching processes of another run.
  const std::string token = std::to_string(::getpid()) + "-" + std::to_string(rd());
  ::setenv(kTokenVar, token.c_str(), 1);
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The watchdog: waits for the test process to end (the pipe closes), then ends every process
    // that carries the token.
    ::close(fds[1]);
    ::prctl(PR_SET_NAME, "tv-watchdog");
    char c;
    // Nothing is written to the pipe, so 0 (end of file) is the awaited event; an interrupted read
    // gives -1 and is tried again.
    while (::read(fds[0], &c, 1) != 0) {
    }
    const std::string entry = std::string(kTokenVar) + "=" + token;
    // Politely first; what is still there after half a second is killed. Each round ends once
    // nothing with the token is left.
    for (int round = 0; round < 2; ++round) {
      // With stop it signals each match, without it only looks; the waiting poll therefore sends
      // no further signals.
      const auto left = [&](bool stop) {
        bool any = false;
        for (const auto& p : processes()) {
          if (p.pid == ::getpid() || !has_token(p.pid, entry)) continue;
          any = true;
          if (stop) ::kill(p.pid, round ? SIGKILL : SIGTERM);
        }
        return any;
      };
      if (left(true)) support::eventually([&] { return !left(false); }, 500ms, 10ms);
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // held by this process only
  g_watchdog = pid;
}

PageProbe::PageProbe(std::uint16_t port, std::string id, const std::string& ws_url)
    : id_(std::move(id)) {
  auto socket = WebSocket::connect(port, ws_url, {});
  EXPECT_TRUE(socket) << socket.error();
  if (socket) page_.socket = std::move(*socket);
}

Result<nlohmann::json> PageProbe::try_eval(const std::string& expression) {
  return evaluate(page_, expression);
}

// Only a timeout counts as stopped: a closed socket or any other error answers false. The usual
// receive limit is put back before the result is judged, so later calls wait as before.
bool PageProbe::stopped(std::chrono::milliseconds within) {
  const auto usual = page_.socket.receive_limit();
  if (!page_.socket.set_receive_limit(within)) return false;
  auto r = evaluate(page_, "1");
  (void)page_.socket.set_receive_limit(usual);
  return !r && r.error() == system_error_text("Connection timed out", ETIMEDOUT);
}

Result<nlohmann::json> PageProbe::call(const std::string& method, const nlohmann::json& params) {
  const std::uint64_t id = ++page_.last_id;
  const nlohmann::json request = {{"id", id}, {"method", method}, {"params", params}};
  if (auto sent = page_.socket.send_text(request.dump()); !sent) return fail(sent.error());
  for (;;) {
    auto message = page_.socket.receive();
    if (!message) return fail(message.error());
    const auto reply = nlohmann::json::parse(message->payload, nullptr, false);
    // Events and replies to other requests share the socket; they are passed over, as is text that
    // is not a JSON object.
    if (!reply.is_object() || reply.value("id", std::uint64_t{0}) != id) continue;
    if (reply.contains("error")) return fail(reply["error"].value("message", "error"));
    return reply.value("result", nlohmann::json::object());
  }
}

nlohmann::json PageProbe::eval(const std::string& expression) {
  auto value = evaluate(page_, expression);
  EXPECT_TRUE(value) << expression << ": " << value.error();
  return value ? *value : nlohmann::json();
}

void TvTest::SetUp() {
  ASSERT_EQ(::access(substitute_launcher().c_str(), X_OK), 0)
      << "the TradingView stand-in is missing: no executable " << substitute_launcher();
  ASSERT_EQ(::access(kChromium, X_OK), 0)
      << "Chromium is not installed: no executable " << kChromium
      << " (the tv tier needs it; scripts/bootstrap installs it)";
  char tmpl[] = "/tmp/vorna-tv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  fs::create_directories(dir_ + "/LocalAppData");
  ::setenv("LOCALAPPDATA", (dir_ + "/LocalAppData").c_str(), 1);
  ::unsetenv("PROGRAMFILES");
  ::setenv("TV_SUB_ARGV_LOG", (dir_ + "/argv.log").c_str(), 1);
  ::setenv("TV_SUB_LOG", (dir_ + "/substitute.log").c_str(), 1);
  ::unsetenv("TV_SUB_TABS");
  link_.emplace(system_, ports_);
}

void TvTest::TearDown() {
  if (HasFailure()) {
    // What the stand-in and its Chromium said tells a start that never opened its port apart
    // from a slow one.
    std::ifstream log(dir_ + "/substitute.log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(log, line);) {
      tail.push_back(line);
      if (tail.size() > 40) tail.pop_front();
    }
    std::cerr << "--- the stand-in's log (last " << tail.size() << " lines)\n";
    for (const auto& line : tail) std::cerr << line << "\n";
  }
  link_.reset();
  // Everything this test started: politely, then for sure.
  for (int sig : {SIGTERM, SIGKILL}) {
    // Each signal goes once to the descendants seen at that moment, followed by up to 100 waits of
    // 50 ms, about 5 s. Anything started meanwhile meets the SIGKILL pass.
    for (pid_t pid : descendants()) ::kill(pid, sig);
    for (int i = 0; i < 100 && !descendants().empty(); ++i) {
      reap();
      std::this_thread::sleep_for(50ms);
    }
  }
  reap();
  EXPECT_TRUE(descendants().empty()) << "processes of the test are left";
  // Empty when SetUp failed before making the folder, since gtest runs TearDown even then. Removal
  // comes last because the processes log into this folder.
  if (!dir_.empty()) fs::remove_all(dir_);
}

void TvTest::install(const std::string& tabs) {
  fs::create_directories(dir_ + "/LocalAppData/TradingView");
  // Throws if the link already exists, so a test can install only once.
  fs::create_symlink(substitute_launcher(), dir_ + "/LocalAppData/TradingView/TradingView.exe");
  ::setenv("TV_SUB_TABS", tabs.c_str(), 1);
}

// Answers -1 after a failed spawn, which is also recorded as a test failure. Check for it before
// signalling: kill with -1 reaches every process the user may signal.
pid_t TvTest::start_by_hand(const std::string& tabs) {
  ::setenv("TV_SUB_TABS", tabs.c_str(), 1);
  auto pid = system_.spawn_detached(substitute_launcher(), {"--by-hand"});
  EXPECT_TRUE(pid) << pid.error();
  // Up when it has logged its arguments and Chromium's helpers run beside the browser.
  const std::size_t logged = starts().size();
  EXPECT_TRUE(eventually([&] {
    return starts().size() > logged && system_.find_processes({"TradingView.exe"}).size() >= 3;
  }));
  return pid ? static_cast<pid_t>(*pid) : -1;
}

bool TvTest::wait_gone(std::chrono::seconds limit) {
  return eventually(
      [&] {
        // Reaped before each look, so an ended child does not linger in the process table as a
        // zombie.
        reap();
        return !system_.process_running({"TradingView.exe"});
      },
      limit);
}

bool TvTest::alive(pid_t pid) {
  // A zombie counts as dead here, whereas kill(pid, 0) would still succeed for it.
  for (const auto& p : processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

std::vector<std::string> TvTest::starts() { return support::lines_of(dir_ + "/argv.log"); }

Status TvTest::set_levels(const nlohmann::json& args) {
  auto parsed = set_levels_args(args);
  if (!parsed) return fail(parsed.error());
  return link_->set_levels(*parsed);
}

// Waits for at least `count` chart pages but returns a probe for every one listed, so the result
// can be longer, or shorter after a recorded failure.
std::vector<PageProbe> TvTest::probes(std::size_t count, bool wait_ready) {
  std::vector<PageProbe> out;
  const std::uint16_t port = ports_.tv_port();
  std::vector<std::pair<std::string, std::string>> targets;
  const bool listed = eventually([&] {
    auto body = http_get(port, "/json/list");
    if (!body) return false;
    auto list = nlohmann::json::parse(*body, nullptr, false);
    // Each poll starts afresh; otherwise the same page would be counted again on every try.
    targets.clear();
    for (const auto& t : list) {
      if (t.value("type", "") == "page" &&
          t.value("url", "").find("www.tradingview.com/chart") != std::string::npos)
        targets.emplace_back(t.value("id", ""), t.value("webSocketDebuggerUrl", ""));
    }
    return targets.size() >= count;
  });
  EXPECT_TRUE(listed) << "chart pages did not appear";
  // Orders the probes by page id, which need not be the order of the tabs.
  std::sort(targets.begin(), targets.end());
  for (const auto& [id, url] : targets) out.emplace_back(port, id, url);
  if (wait_ready) {
    for (auto& p : out) {
      EXPECT_TRUE(eventually([&] {
        auto v =
            p.try_eval("typeof TradingViewApi == 'object' && document.readyState == 'complete'");
        return v && *v == true;
      })) << "the chart API of "
          << p.id() << " did not load";
    }
  }
  return out;
}

}  // namespace vorna::tv::testing
