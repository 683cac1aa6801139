// A window whose web process is killed, in real WebKit: the page keeper loads it again and the new
// page hears of it; three kills in a row show the app's failure page, whose Retry brings the page
// back. The time from a kill to the page being back is printed, not asserted.
#include "shell/web_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/clock.h"
#include "harness.h"

namespace vorna::test {
namespace {

using nlohmann::json;

constexpr const char* kLabel = "vorna-crash";
constexpr const char* kPage = "app://localhost/restart.html";
constexpr const char* kFailure = "app://localhost/ui/splash/stopped.html";

// The WebKitWebProcess children of this process (their name is cut to 15 characters).
std::set<int> web_processes() {
  std::set<int> out;
  const std::string me = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm"), stat(entry.path() / "stat");
    std::string name, line;
    if (!std::getline(comm, name) || !std::getline(stat, line)) continue;
    if (name != "WebKitWebProces") continue;
    // stat: pid (comm) state ppid ...
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (std::to_string(ppid) == me && state != 'Z') out.insert(std::stoi(pid));
  }
  return out;
}

class WebProcess : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& label : app().window_labels()) (void)app().destroy(label);
    rec().update([this] {
      rec().window_event_hook = [this](const std::string& label, const desktop::WindowEvent& e) {
        keeper_.on_window_event(label, e);
      };
      rec().page_load_hook = [this](const std::string& label, const std::string& url) {
        keeper_.on_page_load(label, url);
      };
    });
  }
  void TearDown() override {
    rec().update([] {
      rec().window_event_hook = nullptr;
      rec().page_load_hook = nullptr;
    });
    for (const auto& label : app().window_labels()) (void)app().destroy(label);
  }

  // Kills (SIGKILL) the web process of the one window open; answers the pids killed.
  std::set<int> kill_web_process() {
    std::set<int> pids;
    EXPECT_TRUE(eventually([&] { return !(pids = web_processes()).empty(); }))
        << "no web process to kill";
    for (int pid : pids) kill(pid, SIGKILL);
    return pids;
  }
  size_t loads_of(const std::string& url_prefix) {
    std::lock_guard lock(rec().mu);
    size_t n = 0;
    for (auto& [label, url] : rec().loads) n += label == kLabel && url.starts_with(url_prefix);
    return n;
  }
  std::vector<json> restarts() {
    std::lock_guard lock(rec().mu);
    std::vector<json> out;
    for (auto& c : rec().calls)
      if (c.window_label == kLabel && c.args && c.args->value("report", "") == "restarted")
        out.push_back((*c.args)["payload"]);
    return out;
  }
  size_t ended() { return rec().event_count(kLabel, desktop::WindowEventKind::WebProcessEnded); }

  shell::PageKeeper keeper_{app(), RealClock::instance(), kFailure, [](const std::string& line) {
                              rec().update([&] { rec().diagnostics.push_back(line); });
                            }};
};

TEST_F(WebProcess, AKilledPageLoadsAgainAndHearsOfItAndThreeKillsShowTheFailurePage) {
  open_page(kLabel, "/restart.html", /*visible=*/false);  // hidden (in the tray) reloads too
  ASSERT_EQ(restarts().size(), 0u);

  // One kill: the page comes back by itself, is told why, and answers through the channel.
  size_t loads = loads_of(kPage), ends = ended();
  auto killed_at = std::chrono::steady_clock::now();
  std::set<int> first = kill_web_process();
  ASSERT_TRUE(rec().wait([&] {
    for (auto& c : rec().calls)
      if (c.window_label == kLabel && c.args && c.args->value("report", "") == "restarted")
        return true;
    return false;
  })) << "the reloaded page was not told";
  auto back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed_at)
                     .count();
  std::printf("[figure] kill -9 of the web process -> page loaded again and told: %lld ms\n",
              static_cast<long long>(back_ms));
  EXPECT_EQ(restarts(), std::vector<json>{json({{"reason", "crashed"}, {"retried", false}})});
  EXPECT_EQ(ended(), ends + 1);
  EXPECT_GT(loads_of(kPage), loads);
  EXPECT_EQ(page_eval(kLabel, "location.href"), json({{"value", kPage}}));
  for (int pid : web_processes()) EXPECT_EQ(first.count(pid), 0u) << "the old process lives";

  // Two more kills, each once the page is back and told, make three within a minute: the failure
  // page.
  kill_web_process();
  ASSERT_TRUE(eventually([&] { return ended() == ends + 2; }, 15s));
  ASSERT_TRUE(eventually([&] { return restarts().size() == 2; }, 15s)) << "the second restart";
  kill_web_process();
  ASSERT_TRUE(eventually([&] { return ended() == ends + 3; }, 15s));
  ASSERT_TRUE(eventually([&] { return loads_of(kFailure) == 1; }, 15s));
  EXPECT_TRUE(keeper_.failed(kLabel));
  EXPECT_EQ(restarts().size(), 2u);  // the failure page is not told
  EXPECT_EQ(app().url(kLabel).value(), std::string(kFailure) + "?window=" + kLabel);
  json shown = page_eval(kLabel,
                         "[document.querySelector('.headline').textContent,"
                         " document.getElementById('retry').textContent.trim(),"
                         " document.getElementById('status').textContent]");
  EXPECT_EQ(shown, json({{"value", {"The terminal stopped working", "Retry Enter", "Stopped"}}}));

  // Retry on the failure page: the page loads again, hears it was retried, the count is new.
  size_t page_loads = loads_of(kPage);
  ASSERT_TRUE(app().evaluate(kLabel, "document.getElementById('retry').click()"));
  ASSERT_TRUE(eventually([&] { return loads_of(kPage) > page_loads; }, 15s));
  ASSERT_TRUE(eventually([&] { return restarts().size() == 3; }, 15s));
  EXPECT_EQ(restarts().back(), json({{"reason", "crashed"}, {"retried", true}}));
  EXPECT_FALSE(keeper_.failed(kLabel));
  EXPECT_EQ(page_eval(kLabel, "1 + 1"), json({{"value", 2}}));

  // A kill after the retry reloads again instead of failing.
  kill_web_process();
  ASSERT_TRUE(eventually([&] { return restarts().size() == 4; }, 15s));
  EXPECT_EQ(loads_of(kFailure), 1u);
}

}  // namespace
}  // namespace vorna::test
