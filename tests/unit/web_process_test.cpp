// A window whose web process ends: the count of ends in a sliding minute, and the page keeper on
// the memory backend (reload, the page told, the failure page and its Retry).
#include "shell/web_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/clock.h"
#include "desktop/memory/memory_app.h"

using namespace vorna;
using namespace vorna::desktop;
using namespace vorna::shell;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Each case feeds its ends to a fresh counter in order and compares the whole list of decisions.
// The third end inside the window fails, and an end exactly 60 seconds old has already dropped
// out, so {0, 30, 60} reloads three times while {0, 30, 59.999} fails. In {0, 40, 61, 70} the end
// at 61 finds only the one at 40 still counting and reloads; at 70 the ends at 40, 61 and 70 make
// three. A failure does not clear the count, so {0, 1, 2, 3} fails twice.
TEST(DeathCount, DecidesOverASlidingMinute) {
  const auto R = AfterDeath::Reload, F = AfterDeath::Fail;
  const struct {
    const char* name;
    std::vector<double> at;  // seconds
    std::vector<AfterDeath> decided;
  } cases[] = {
      {"one end reloads", {0}, {R}},
      {"two ends reload", {0, 1}, {R, R}},
      {"the third within a minute fails", {0, 1, 2}, {R, R, F}},
      {"three at once fail", {5, 5, 5}, {R, R, F}},
      {"the third just inside the minute fails", {0, 30, 59.999}, {R, R, F}},
      {"a minute apart the first no longer counts", {0, 30, 60}, {R, R, R}},
      {"ends a minute apart never fail", {0, 60, 120, 180, 240}, {R, R, R, R, R}},
      {"the window slides: 0 drops out at 61", {0, 40, 61, 70}, {R, R, R, F}},
      {"after a quiet minute it starts over", {0, 1, 100, 101, 102}, {R, R, R, R, F}},
      {"a fourth end right after a failure fails too", {0, 1, 2, 3}, {R, R, F, F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeathCount count;
    // The times in the table are offsets from this arbitrary base; only the distances between ends
    // matter to the decisions.
    Clock::TimePoint start{std::chrono::hours(1)};
    std::vector<AfterDeath> decided;
    for (double s : c.at)
      decided.push_back(count.record(
          start + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s))));
    EXPECT_EQ(decided, c.decided);
  }
}

TEST(DeathCount, CountsRecentEndsAndStartsOverAfterReset) {
  DeathCount count;
  Clock::TimePoint t{std::chrono::hours(1)};
  count.record(t);
  count.record(t + 10s);
  // At 10 seconds both ends count; at 65 the first is 65 seconds old and gone while the second, 55
  // seconds old, remains; at 75 the second is 65 seconds old and gone too.
  EXPECT_EQ(count.recent(t + 10s), 2u);
  EXPECT_EQ(count.recent(t + 65s), 1u);
  EXPECT_EQ(count.recent(t + 75s), 0u);
  count.record(t + 20s);  // the third: fails
  count.reset();
  EXPECT_EQ(count.recent(t + 20s), 0u);
  // With the ends at 0, 10 and 20 seconds still counted this one would fail, so Reload shows that
  // reset forgot them.
  EXPECT_EQ(count.record(t + 21s), AfterDeath::Reload);
}

constexpr const char* kPage = "app://localhost/app/";
constexpr const char* kFailure = "app://localhost/splash/stopped.html";

class Keeper : public testing::Test {
 protected:
  // The keeper hears of ended processes and finished loads only through these two handlers, so
  // they must be in place before a test opens a window.
  void SetUp() override {
    app_.set_window_event_handler(
        [this](const std::string& label, WindowEvent& e) { keeper_.on_window_event(label, e); });
    app_.set_page_load_handler([this](const std::string& label, const std::string& url) {
      keeper_.on_page_load(label, url);
    });
  }
  // Finishes the first load as well, so a test starts from a window with its page up. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void open(const std::string& label, bool visible = true) {
    WindowOptions o;
    o.label = label;
    o.url = kPage;
    o.visible = visible;
    ASSERT_TRUE(app_.create_window(o));
    ASSERT_TRUE(app_.page_loaded(label, kPage));
  }
  // Journal entries have the form "load <label> <url>". Tests call clear_journal() first to leave
  // out the loads made while setting up.
  std::vector<std::string> loads() {
    std::vector<std::string> out;
    for (const auto& entry : app_.journal())
      if (entry.starts_with("load ")) out.push_back(entry);
    return out;
  }
  // Clearing the journal does not empty the page events, so these payloads add up over a whole
  // test; compare against an earlier size or the running total.
  std::vector<json> told(const std::string& label) {
    std::vector<json> out;
    for (const auto& e : app_.page_events(label))
      if (e.event == kWebProcessRestarted) out.push_back(e.payload());
    return out;
  }
  // The window's process ends `n` times, each reloaded page finishing its load.
  void crash_and_reload(const std::string& label, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(app_.end_web_process(label));
      // The address is read back from the window, so the load that finishes is the one the keeper
      // asked for.
      ASSERT_TRUE(app_.page_loaded(label, app_.url(label).value()));
      // Keeps the ends one second apart: after two rounds a third end comes two seconds after the
      // first, well inside the minute.
      clock_.advance(1s);
    }
  }

  FakeClock clock_;
  MemoryApp app_;
  std::vector<std::string> log_;
  // Built from the app and the clock, and its callback writes to the log, so it must stay declared
  // after all three.
  PageKeeper keeper_{app_, clock_, kFailure, [this](const std::string& l) { log_.push_back(l); }};
};

TEST_F(Keeper, AnEndedProcessLoadsThePageAgainAndThePageIsToldOnceLoaded) {
  const struct {
    WebProcessEnd reason;
    const char* name;
  } reasons[] = {{WebProcessEnd::Crashed, "crashed"},
                 {WebProcessEnd::OutOfMemory, "out-of-memory"},
                 {WebProcessEnd::Terminated, "terminated"}};
  open("main", /*visible=*/false);  // hidden in the tray: reloads all the same
  app_.clear_journal();
  for (const auto& r : reasons) {
    SCOPED_TRACE(r.name);
    size_t before = told("main").size();
    ASSERT_TRUE(app_.end_web_process("main", r.reason));
    EXPECT_FALSE(app_.window("main")->page_finished);
    // The load is asked at once; the page hears nothing until it has loaded.
    EXPECT_EQ(loads().back(), std::string("load main ") + kPage);
    // Telling the page at this point would reach no one, since the new page has not loaded yet.
    EXPECT_EQ(told("main").size(), before);
    ASSERT_TRUE(app_.page_loaded("main", kPage));
    ASSERT_EQ(told("main").size(), before + 1);
    EXPECT_EQ(told("main").back(), json({{"reason", r.name}, {"retried", false}}));
    // Without this step the third reason would be the third end within a minute and bring the
    // failure page instead of a reload.
    clock_.advance(61s);  // each end in a minute of its own
  }
  EXPECT_EQ(loads().size(), 3u);
  EXPECT_FALSE(keeper_.failed("main"));
  // A later ordinary load is not a restart.
  ASSERT_TRUE(app_.reload("main"));
  ASSERT_TRUE(app_.page_loaded("main", kPage));
  EXPECT_EQ(told("main").size(), 3u);
  EXPECT_TRUE(log_.empty());
}

TEST_F(Keeper, ThePageBroughtBackIsTheOneTheWindowShowedLast) {
  open("vorna-chart");
  // The window was created with kPage, but a later finished load replaces that as the address to
  // bring back, fragment included.
  ASSERT_TRUE(app_.page_loaded("vorna-chart", "app://localhost/app/#chart"));
  app_.clear_journal();
  ASSERT_TRUE(app_.end_web_process("vorna-chart"));
  EXPECT_EQ(loads(), std::vector<std::string>{"load vorna-chart app://localhost/app/#chart"});
}

TEST_F(Keeper, TheThirdEndInAMinuteShowsTheFailurePageAndRetryBringsThePageBack) {
  open("main");
  open("vorna-chart");
  crash_and_reload("main", 2);
  app_.clear_journal();
  ASSERT_TRUE(app_.end_web_process("main"));
  const std::string failure = keeper_.failure_url("main");
  EXPECT_EQ(failure, std::string(kFailure) + "?window=main");
  EXPECT_EQ(loads(), std::vector<std::string>{"load main " + failure});
  EXPECT_TRUE(keeper_.failed("main"));
  ASSERT_TRUE(app_.page_loaded("main", failure));
  EXPECT_EQ(told("main").size(), 2u);  // the failure page is not told
  // Another window keeps its own count.
  EXPECT_FALSE(keeper_.failed("vorna-chart"));
  ASSERT_TRUE(app_.end_web_process("vorna-chart"));
  EXPECT_EQ(loads().back(), std::string("load vorna-chart ") + kPage);

  // The failure page's own process ends: the failure page again, never the page.
  app_.clear_journal();
  // Five minutes empty the sliding window, so the count alone would allow a reload; it is the
  // window's failed state that keeps the failure page up.
  clock_.advance(5min);
  ASSERT_TRUE(app_.end_web_process("main"));
  EXPECT_EQ(loads(), std::vector<std::string>{"load main " + failure});
  ASSERT_TRUE(app_.page_loaded("main", failure));

  // Retry as the page sends it: the page loads again, is told, and the count starts over.
  app_.clear_journal();
  ASSERT_TRUE(app_.page_emit("main", std::string(kWebProcessRetry), {{"window", "main"}}));
  EXPECT_EQ(loads(), std::vector<std::string>{std::string("load main ") + kPage});
  EXPECT_FALSE(keeper_.failed("main"));
  ASSERT_TRUE(app_.page_loaded("main", kPage));
  // The retried flag sets this apart from an automatic reload, which reports false; the reason is
  // still that of the ended process.
  EXPECT_EQ(told("main").back(), json({{"reason", "crashed"}, {"retried", true}}));
  // Two more ends reload only because Retry cleared the count: were the failure page's own end a
  // moment ago still counted, the second of these would be the third in a minute.
  crash_and_reload("main", 2);
  EXPECT_FALSE(keeper_.failed("main"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(Keeper, RetryRefusesAWindowWithoutAFailurePageAndBadPayloadsDoNothing) {
  open("main");
  EXPECT_EQ(keeper_.retry("main").error(), "the window main shows no failure page");
  EXPECT_EQ(keeper_.retry("nowhere").error(), "the window nowhere shows no failure page");
  app_.clear_journal();
  // Null, a bare string, a label that is not a string and a missing label are dropped silently.
  // Only the well-formed request that follows reaches the refusal, hence the single log line
  // below.
  for (const json& payload : {json(nullptr), json("main"), json({{"window", 3}}), json::object()})
    ASSERT_TRUE(app_.page_emit("main", std::string(kWebProcessRetry), payload));
  ASSERT_TRUE(app_.page_emit("main", std::string(kWebProcessRetry), {{"window", "main"}}));
  EXPECT_TRUE(loads().empty());
  EXPECT_EQ(log_, std::vector<std::string>{"the window main shows no failure page"});
}

TEST_F(Keeper, AFailedLoadIsReportedAndAClosedWindowIsForgotten) {
  open("main");
  // Makes only the keeper's next load fail; the explicit load_url further down goes through.
  app_.fail_next("load_url", "main", "no web view");
  ASSERT_TRUE(app_.end_web_process("main"));
  EXPECT_EQ(log_, std::vector<std::string>{
                      "the page of window main could not be loaded again: no web view"});
  ASSERT_TRUE(app_.load_url("main", kPage));
  ASSERT_TRUE(app_.page_loaded("main", kPage));
  ASSERT_TRUE(app_.end_web_process("main"));  // the second end
  ASSERT_TRUE(app_.destroy("main"));
  open("main");  // a new window of the same label counts from nothing
  // The clock never moves in this test, so if the two ends before destroy still counted, this
  // would be the third in a minute and fail.
  ASSERT_TRUE(app_.end_web_process("main"));
  EXPECT_FALSE(keeper_.failed("main"));
  EXPECT_EQ(loads().back(), std::string("load main ") + kPage);
}

// Runs the memory backend without a keeper, so nothing asks for a load by itself and the state
// between the end and the next load can be examined.
TEST(MemoryWebProcess, AnEndedProcessTakesNoEventsAndNoLoadUntilALoadIsAsked) {
  MemoryApp app;
  std::vector<std::pair<std::string, WindowEvent>> seen;
  app.set_window_event_handler([&](const std::string& label, WindowEvent& e) {
    if (e.kind == WindowEventKind::WebProcessEnded) seen.emplace_back(label, e);
  });
  WindowOptions o;
  o.label = "main";
  o.url = kPage;
  ASSERT_TRUE(app.create_window(o));
  ASSERT_TRUE(app.page_loaded("main", kPage));
  ASSERT_TRUE(app.end_web_process("main", WebProcessEnd::OutOfMemory));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second.web_process, WebProcessEnd::OutOfMemory);
  EXPECT_FALSE(app.window("main")->web_process);
  // Emitting to a window whose process has ended succeeds, but the event is dropped rather than
  // queued: after the reload only "back" is found.
  ASSERT_TRUE(app.emit_to("main", "gone", nullptr));
  EXPECT_TRUE(app.page_events("main").empty());
  EXPECT_EQ(app.page_loaded("main", kPage).error(),
            "the web process of window main has ended: nothing loads until reload() or load_url()");
  EXPECT_EQ(app.load_url("main", "not a url").error(), "not an absolute URL: not a url");
  EXPECT_EQ(app.end_web_process("nowhere").error(), "no window labelled nowhere");
  ASSERT_TRUE(app.load_url("main", kPage));
  // Asking for the load is enough to bring the process back; the page itself finishes only with
  // page_loaded.
  EXPECT_TRUE(app.window("main")->web_process);
  ASSERT_TRUE(app.page_loaded("main", kPage));
  ASSERT_TRUE(app.emit_to("main", "back", nullptr));
  EXPECT_EQ(app.page_events("main").size(), 1u);
}

}  // namespace
