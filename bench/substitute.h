// The project's stand-in for TradingView (tests/tv-substitute) with one chart page, for the
// benchmarks that talk to a real Chromium. Header-only; POSIX.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "system/posix/posix_system.h"
#include "tv/devtools.h"
#include "tv/socket.h"

namespace vorna::bench {

// The benchmark's one chart page: the stand-in's tab "chart/bench".
inline constexpr const char* kBenchPage = "www.tradingview.com/chart/bench";

// Prints "<program>: <text>", ends every process of the benchmark's group and exits with 1.
[[noreturn]] inline void die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  ::kill(0, SIGTERM);
  std::exit(1);
}

// A port of 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The stand-in, started with the bench page and connected to it once the page's chart API is
// there. The benchmark becomes its own process group and a subreaper, so that die() and stop()
// end Chromium's helpers and the fixture server too. Dies when the stand-in does not come up.
struct Substitute {
  std::uint16_t port = 0;
  pid_t pid = -1;
  std::string chromium;  // the browser's name and version, as /json/version gives it
  std::string ws_url;    // the page's WebSocket
  tv::TvPage page;       // connected to ws_url

  static Substitute start(system::PosixSystem& sys) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using nlohmann::json;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    Substitute s;
    s.port = free_port();
    ::setenv("TV_SUB_TABS", "chart/bench", 1);
    auto browser =
        sys.spawn_detached(std::string(VORNA_SOURCE_DIR) + "/tests/tv-substitute/TradingView.exe",
                           {"--remote-debugging-port=" + std::to_string(s.port)});
    if (!browser) die("cannot start the substitute: " + browser.error());
    s.pid = static_cast<pid_t>(*browser);
    for (auto end = Clock::now() + 60s; s.ws_url.empty(); std::this_thread::sleep_for(50ms)) {
      if (Clock::now() > end) die("the substitute did not answer");
      auto version = tv::http_get(s.port, "/json/version");
      auto list = tv::http_get(s.port, "/json/list");
      if (!version || !list) continue;
      // What the endpoint answers is read without trusting its shape: a damaged answer is asked
      // for again until the minute is over.
      const json about = json::parse(*version, nullptr, false);
      const json tabs = json::parse(*list, nullptr, false);
      if (!about.is_object() || !tabs.is_array()) continue;
      s.chromium = about.value("Browser", "");
      for (const auto& t : tabs)
        if (t.is_object() && t.value("type", "") == "page" &&
            t.value("url", "").find(kBenchPage) != std::string::npos)
          s.ws_url = t.value("webSocketDebuggerUrl", "");
    }
    auto ws = tv::WebSocket::connect(s.port, s.ws_url, {});
    if (!ws) die("cannot connect to the page: " + ws.error());
    s.page.socket = std::move(*ws);
    for (auto end = Clock::now() + 30s;; std::this_thread::sleep_for(50ms)) {
      auto ready = tv::evaluate(s.page, "typeof TradingViewApi === 'object'");
      if (ready && *ready == true) break;
      if (Clock::now() > end) die("the chart page did not load");
    }
    return s;
  }

  // Closes the page's connection and ends the stand-in; its helpers, reparented to this process,
  // are collected. What is left after 10 s gets SIGTERM from the group's signal (which this
  // process ignores, so the benchmark goes on to print its figures).
  void stop() {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    page.socket.close();
    ::kill(pid, SIGTERM);
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      const pid_t gone = ::waitpid(-1, nullptr, WNOHANG);
      if (gone < 0) return;  // no children left
      if (gone == 0) std::this_thread::sleep_for(20ms);
    }
    ::kill(0, SIGTERM);
  }
};

}  // namespace vorna::bench
