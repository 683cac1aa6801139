// The test bench of the TradingView link: a private LOCALAPPDATA whose TradingView.exe is the
// substitute's launcher (headless Chromium with fixture chart pages, tests/tv-substitute), a
// link whose process lookups only see this test's descendants, and a side channel into the pages
// to inspect and change the fixture.
//
// The test process is a child subreaper: everything the link starts stays its descendant, and
// TearDown ends and collects all of it, also after a failed assertion. A watchdog process ends
// whatever is left when the test process itself dies (a crash, or ctest's timeout).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_system.h"
#include "support/support.h"
#include "system/posix/posix_system.h"
#include "tv/devtools.h"
#include "tv/link.h"

namespace vorna::tv::testing {

// The project's stand-in for TradingView Desktop: tests/tv-substitute in the source tree.
std::string substitute_dir();
std::string substitute_launcher();
// The Chromium the stand-in runs. Without it, or without the stand-in, every test of the tier
// fails (it never skips).
inline constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Makes this process a child subreaper and starts the watchdog. Called once from main().
void init_process_guard();

using support::MemoryPortStore;

// A DevTools connection of the test's own to one chart page (it does not clear anything).
class PageProbe {
 public:
  PageProbe(std::uint16_t port, std::string id, const std::string& ws_url);
  // Evaluates and fails the test on an error.
  nlohmann::json eval(const std::string& expression);
  Result<nlohmann::json> try_eval(const std::string& expression);
  // Whether an evaluation gets no reply within `within`: the page's event loop does not run. A
  // late reply is skipped by the next evaluation (it answers another id).
  bool stopped(std::chrono::milliseconds within);
  // Another DevTools method on the same socket: the reply's result, or its error message.
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params);
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  TvPage page_;
};

class TvTest : public ::testing::Test {
 public:
  // Polls `fn` every 50 ms until it is true or the limit passes.
  static bool eventually(const std::function<bool()>& fn,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    return support::eventually(fn, limit, std::chrono::milliseconds(50));
  }

 protected:
  void SetUp() override;
  void TearDown() override;

  // Links the shell: LOCALAPPDATA gets TradingView.exe and the substitute starts with `tabs`.
  void install(const std::string& tabs = "chart/abc");
  // TradingView started by hand: no remote debugging. Answers the browser's pid.
  pid_t start_by_hand(const std::string& tabs = "chart/abc");
  // Waits (bounded) until no process named TradingView.exe is left; collects what ended.
  bool wait_gone(std::chrono::seconds limit = std::chrono::seconds(20));
  // Whether the process runs (neither gone nor ended and waiting to be collected).
  static bool alive(pid_t pid);
  // Lines of the launcher's argument log (one per start).
  std::vector<std::string> starts();

  // The chart targets of the linked port, sorted by id, each opened for inspection, once the
  // fixture's chart API is loaded in `ready` of them (bounded wait).
  std::vector<PageProbe> probes(std::size_t count, bool wait_ready = true);
  // tv_set_levels as the command table runs it: the arguments read, then the link's set_levels.
  Status set_levels(const nlohmann::json& args);
  std::string dir_;
  system::PosixSystem system_{system::PosixSystem::Options{.only_descendants_of = ::getpid()}};
  MemoryPortStore ports_;
  std::optional<TvLink> link_;
};

}  // namespace vorna::tv::testing
