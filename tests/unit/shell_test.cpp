// The application's start-up, splash, reveal, tray, quit, hotkeys, preferences and geometry logic,
// run against the in-memory desktop with a fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/file.h"
#include "desktop/accelerator.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "shell/app_windows.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/prefs.h"
#include "shell_fixture.h"
#include "support/support.h"
#include "tv/link.h"

using namespace vorna;
using namespace vorna::shell;
using namespace std::chrono_literals;
using desktop::MemoryApp;
using nlohmann::json;
using namespace vorna::shell_test;

namespace {

// Only `tvLevels` is given in the saved preferences. The other accelerator stays empty and
// registers nothing, which is why exactly one shortcut is expected below.
TEST_F(ShellTest, StartupBuildsHiddenWindowsTrayAndStallTimer) {
  write_prefs(R"({"prefs":{"hotkeys":{"tvLevels":"Ctrl+Shift+H"}}})");
  start();
  auto splash = app_->window("splash");
  auto main = app_->window("main");
  ASSERT_TRUE(splash && main);
  // Checked straight after start(), which loads no page: the splash is visible because of how the
  // window was created, not because of an answer to splash_init.
  EXPECT_TRUE(splash->visible) << "the splash is on screen before its page draws";
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(splash->options.url, "app://localhost/splash/index.html");
  EXPECT_EQ(splash->options.inner_size, (desktop::LogicalSize{720, 440}));
  EXPECT_TRUE(splash->options.always_on_top);
  EXPECT_FALSE(splash->options.decorations);
  EXPECT_EQ(main->options.url, "app://localhost/app/");
  // Relies on SetUp() having unset VORNA_WINDOW_EFFECT; a value inherited from the developer's
  // shell could change the result.
  EXPECT_TRUE(main->transparent) << "material is on when the variable is unset";
  EXPECT_EQ(main->options.browser_args, std::string(kBrowserArgs));
  ASSERT_EQ(app_->trays().size(), 1u);
  // The list is held in a local so that the reference taken into it below stays valid for the rest
  // of the test.
  auto trays = app_->trays();
  const auto& tray = trays[0];
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "VORNA");
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].text, "Open VORNA");
  EXPECT_EQ(tray.menu[1].text, "Quit");
  ASSERT_EQ(app_->shortcuts().size(), 1u);
  EXPECT_EQ(desktop::to_string(app_->shortcuts()[0]), "Ctrl+Shift+H");
  // Exactly one listener each: a second registration would handle every event twice, for example
  // reloading the main window twice on one retry.
  for (auto event : {"terminal-ready", "splash-continue", "splash-retry", "deep-link://new-url"})
    EXPECT_EQ(app_->listener_count(event), 1u) << event;
  // file_on_disk() flushes the queued saves before it reads, so a write made by start-up would
  // show up here. The comparison is by exact text, so even a rewrite with the same meaning would
  // fail.
  EXPECT_EQ(file_on_disk().value(), R"({"prefs":{"hotkeys":{"tvLevels":"Ctrl+Shift+H"}}})")
      << "loading writes nothing";
}

// Builds the context by hand instead of calling start(), because start() asserts that startup()
// succeeds and then waits for the stall timer.
TEST_F(ShellTest, StartupFailsWhenAWindowCannotBeCreated) {
  app_->fail_next("create_window", "main", "no display");
  ctx_.reset(
      new Context{*app_, clock_, {"/opt/vorna"}, autostart_, *deep_links_, async_, blocking_, ""});
  // Starts as a success, so the failure asserted below can come only from startup() having run and
  // returned it. start() does the reverse and begins with "not run".
  Status status = ok();
  app_->post([&, saved = load(prefs_path())]() REQUIRES(kLoop) { status = startup(*ctx_, saved); });
  // The posted function writes to the local `status` by reference, so the loop has to run it
  // before the value is read.
  app_->settle();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "no display");
}

// The splash window is created on screen exactly when splash_init lets the page show it, painted
// with the page's background for the saved theme until the page draws.
struct SplashCase {
  // Becomes the test's name through support::case_name, so it has to differ from the other rows.
  const char* name;
  // The raw text of the preferences file, written before the app starts.
  const char* prefs;
  // The whole command line, with the program path first, as start() expects it.
  std::vector<std::string> args;
  // Expected in three places: the window's visibility at creation, the answer's "show", and
  // whether a splash time is recorded.
  bool show;
  // `light` and `dark` are equal when the saved theme fixes the colour. They differ for "system",
  // where the desktop's own theme decides which one is painted.
  std::string theme, light, dark;  // the answer's theme; the window's two backgrounds
};

// Adds only the parameter to the fixture, so each row gets its own folder, clock and in-memory
// desktop from SetUp().
class SplashInit : public ShellTest, public testing::WithParamInterface<SplashCase> {};

TEST_P(SplashInit, AnswersThemeAndWhetherToShow) {
  const SplashCase& c = GetParam();
  write_prefs(c.prefs);
  start(c.args);
  // The clock is moved between start-up and the page's question so that the two moments can be
  // told apart: the recorded time has to be `before` + 1 s, the time of splash_init, and not the
  // time the window was created.
  auto before = clock_.now();
  clock_.advance(1s);
  auto splash = app_->window("splash");
  ASSERT_TRUE(splash);
  // Read before splash_init is called, so this checks the decision made when the window was
  // created; the answer further down has to agree with it.
  EXPECT_EQ(splash->visible, c.show);
  EXPECT_EQ(splash->options.background, c.light);
  EXPECT_EQ(splash->options.background_dark, c.dark);
  auto answer = call("splash", "splash_init");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"theme", c.theme}, {"show", c.show}}));
  // A splash that stays hidden records no time. The minimum splash time then counts from the start
  // of the app instead.
  EXPECT_EQ(ctx_->shell->splash_shown_at().has_value(), c.show);
  if (c.show) {
    EXPECT_EQ(*ctx_->shell->splash_shown_at(), before + 1s);
  }
}

// The two "start minimised" rows share the same preferences and differ only in `--after-setup`,
// which overrides the preference and shows the splash. The "system" row is the one whose two
// backgrounds differ.
INSTANTIATE_TEST_SUITE_P(
    Starts, SplashInit,
    testing::ValuesIn(std::vector<SplashCase>{
        {"defaults", R"({"theme":"dark"})", {"/opt/vorna"}, true, "dark", kSplashDark, kSplashDark},
        {"start minimised",
         R"({"prefs":{"startMinimized":true},"theme":"dark"})",
         {"/opt/vorna"},
         false,
         "dark",
         kSplashDark,
         kSplashDark},
        {"start minimised after setup",
         R"({"prefs":{"startMinimized":true},"theme":"dark"})",
         {"/opt/vorna", "--after-setup"},
         true,
         "dark",
         kSplashDark,
         kSplashDark},
        {"light",
         R"({"theme":"light"})",
         {"/opt/vorna"},
         true,
         "light",
         kSplashLight,
         kSplashLight},
        {"the system's",
         R"({"theme":"system"})",
         {"/opt/vorna"},
         true,
         "system",
         kSplashLight,
         kSplashDark}}),
    [](const auto& info) { return support::case_name(info.param.name); });

// Both page loads send a status to the splash, but only the main page's load sets `page_loaded`,
// the flag that decides whether a deep link is pushed or parked.
TEST_F(ShellTest, PageLoadsReportLoadingAndMarkTheMainPage) {
  start();
  app_->page_loaded("splash", "app://localhost/splash/index.html");
  EXPECT_EQ(count_events(*app_, "splash", "splash-status"), 1);
  EXPECT_FALSE(ctx_->shell->page_loaded);
  app_->page_loaded("main", "app://localhost/app/");
  EXPECT_EQ(count_events(*app_, "splash", "splash-status"), 2);
  EXPECT_TRUE(ctx_->shell->page_loaded);
  EXPECT_TRUE(has_status(*app_, "Loading the terminal"));
}

// Every reveal spawns a thread: over a long run a spawn joins those that have ended, so none is
// kept (a kept one holds its stack and mappings until the app ends).
TEST(ShellThreads, ASpawnJoinsTheThreadsThatHaveEnded) {
  // Uses `Threads` alone, without the fixture: these threads run on real time, so the waits below
  // poll instead of moving a fake clock.
  Threads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) threads.spawn([&] { ++ran; });
  // Waits for the bodies to have run. A thread that has counted itself may still be on its way
  // out, which is why the next check polls as well.
  ASSERT_TRUE(support::eventually([&] { return ran == 200; }));
  // Each poll spawns one more thread, since it is the spawn that joins the ended ones. Two may
  // remain: the thread just spawned and an earlier one that has not quite ended.
  EXPECT_TRUE(support::eventually([&] {
    threads.spawn([] {});
    return threads.held() <= 2;
  })) << threads.held()
      << " threads held";
  std::atomic<bool> release{false};
  threads.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // This spawn gives the collection a chance to run while the thread above is still looping; it
  // has to pass over that thread, not wait for it, or the test would hang here.
  threads.spawn([] {});
  // A lower bound, because the empty thread may or may not have ended by now; only the looping one
  // is certain to be held.
  EXPECT_GE(threads.held(), 1u);  // the running one stays until it ends
  // Has to come before join_all(), which would otherwise wait forever for the looping thread.
  release = true;
  threads.join_all();
  EXPECT_EQ(threads.held(), 0u);
}

// A thread's body that throws ends that thread only: the process goes on, the thread is joined as
// ended, and the next spawn runs.
TEST(ShellThreads, ABodyThatThrowsEndsOnlyItsThread) {
  Threads threads;
  // An exception that leaves a std::thread's function calls std::terminate, so spawn has to catch
  // it inside the thread.
  threads.spawn([] { throw std::runtime_error("a page's answer could not be read"); });
  // An int is not a std::exception, so a handler for that type alone would let this one through.
  threads.spawn([] { throw 42; });
  std::atomic<bool> ran{false};
  threads.spawn([&] { ran = true; });
  // Joining first makes the read of `ran` certain without polling, and shows that the two threads
  // that threw can be joined like the others.
  threads.join_all();
  EXPECT_TRUE(ran);
  EXPECT_EQ(threads.held(), 0u);
}

// The terminal's web process ends while the main window waits hidden: its page loads again and
// hears why; the third end in a minute shows the failure page, which stands in for the page (no
// splash status, deep links wait) until its Retry brings the terminal back.
TEST_F(ShellTest, AMainPageWhoseWebProcessEndsComesBackAndThenStopsAtTheFailurePage) {
  start();
  // The splash is shown but "terminal-ready" is never sent, so the main window stays hidden for
  // the whole test.
  splash_loads();
  const std::string site = "app://localhost/app/";
  app_->page_loaded("main", site);
  ASSERT_FALSE(main_visible());
  // Counts over the whole test: clear_journal() empties the journal but not the page events, so
  // the count grows from 1 to 2 across the loop.
  auto restarted = [&] { return count_events(*app_, "main", "web-process-restarted"); };
  for (int end = 1; end <= 2; ++end) {
    app_->clear_journal();
    ASSERT_TRUE(app_->end_web_process("main"));
    // The whole journal is compared, so the reload has to be the single action taken: showing or
    // focusing the hidden window would add an entry.
    EXPECT_EQ(app_->journal(), std::vector<std::string>{"load main " + site});
    // The page hears of the restart when it loads again, so the load has to be reported before the
    // count is checked.
    ASSERT_TRUE(app_->page_loaded("main", site));
    EXPECT_EQ(restarted(), end);
    // One second between ends puts the three ends at 0, 1 and 2 s of fake time, well within the
    // minute that is counted.
    clock_.advance(1s);
  }
  // end_web_process() was called without a reason, which the page sees as "crashed". `retried` is
  // false because the reload happened without the user asking for it.
  EXPECT_EQ(app_->page_events("main").back().payload(),
            json({{"reason", "crashed"}, {"retried", false}}));

  app_->clear_journal();
  // The third end uses another reason, so the event after the retry can be seen to carry the
  // reason of the last end and not of the first.
  ASSERT_TRUE(app_->end_web_process("main", desktop::WebProcessEnd::OutOfMemory));
  // The query names the stopped window; the failure page's retry below sends the same label back.
  const std::string failure = failure_page_url() + "?window=main";
  EXPECT_EQ(failure, "app://localhost/splash/stopped.html?window=main");
  EXPECT_EQ(app_->journal(), std::vector<std::string>{"load main " + failure});
  // Cleared by hand, because the earlier loads set it. If the failure page's load counted as the
  // terminal's, the flag would turn true again and the check below would fail.
  ctx_->shell->page_loaded = false;
  int statuses = count_events(*app_, "splash", "splash-status");
  ASSERT_TRUE(app_->page_loaded("main", failure));
  EXPECT_FALSE(ctx_->shell->page_loaded);
  EXPECT_EQ(count_events(*app_, "splash", "splash-status"), statuses);

  app_->clear_journal();
  ASSERT_TRUE(app_->page_emit("main", "web-process-retry", {{"window", "main"}}));
  // Only the last entry is compared here, so other actions may come before the load.
  EXPECT_EQ(app_->journal().back(), "load main " + site);
  ASSERT_TRUE(app_->page_loaded("main", site));
  EXPECT_TRUE(ctx_->shell->page_loaded);
  // The reason of the third end was kept while the failure page stood in, and `retried` is now
  // true because the load came from the user's request.
  EXPECT_EQ(app_->page_events("main").back().payload(),
            json({{"reason", "out-of-memory"}, {"retried", true}}));
}

// "terminal-ready" 2 s after the splash showed: the main window appears 5.6 s after the splash
// showed, the splash fades for 600 ms and closes.
TEST_F(ShellTest, RevealWaitsForTheMinimumSplashTime) {
  // Times below count from splash_loads(): start() does not move the fake clock, so the splash
  // shows at 0 s.
  start();
  splash_loads();
  // A single jump works here because nothing polls before the ready report: only the 20 s stall
  // timer is asleep.
  clock_.advance(2s);
  main_loads_and_is_ready();
  // The pages are told at once that the terminal is ready; only the change of windows waits for
  // the minimum time.
  EXPECT_TRUE(has_status(*app_, "Ready"));
  EXPECT_EQ(count_events(*app_, "main", "splash-ready"), 1);
  EXPECT_EQ(count_events(*app_, "splash", "splash-ready"), 1);
  advance_polled(3500ms, 2);  // 5.5 s after the splash showed; the stall timer and the poll sleep
  app_->settle();
  EXPECT_FALSE(main_visible());
  EXPECT_EQ(count_events(*app_, "main", "splash-out"), 0);
  // Three 50 ms steps: 5.55, 5.60 and 5.65 s. The poll that wakes at 5.60 s finds the minimum time
  // reached and reveals the window.
  advance_polled(150ms, 2);  // 5.65 s
  // Waits for "splash-out" and not for visibility, since the reveal still focuses the window after
  // showing it and the focus is checked next.
  ASSERT_TRUE(eventually(*app_, [&] { return count_events(*app_, "main", "splash-out") == 1; }));
  EXPECT_TRUE(main_visible());
  EXPECT_EQ(app_->focused_window(), "main");
  EXPECT_TRUE(app_->window("main")->webview_visible);
  // The fade has to be asleep before the clock moves. If it began sleeping after the jump, its 600
  // ms would count from the later time and the splash would outlast the check.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the fade and the stall timer
  // The reveal ran at 5.6 s, the clock stands at 5.65 s: the fade ends at 6.2 s.
  clock_.advance(500ms);
  // The clock stands at 6.15 s, 50 ms before the fade ends.
  app_->settle();
  EXPECT_TRUE(app_->window("splash")) << "the splash fades for 600 ms";
  // 6.15 s + 60 ms = 6.21 s, just past the end of the fade at 6.2 s.
  clock_.advance(60ms);
  EXPECT_TRUE(eventually(*app_, [&] { return !app_->window("splash"); }));
  EXPECT_TRUE(ctx_->shell->revealed);
}

TEST_F(ShellTest, ContinueSkipsTheMinimumTime) {
  start();
  splash_loads();
  // Sent before the terminal is ready, so the request has to be remembered until the ready report
  // arrives. It does not reveal an unfinished page by itself.
  app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  // The fake clock has not moved since the splash showed, so the minimum time cannot have passed.
  // Polling is needed only because the reveal runs on its own thread.
  EXPECT_TRUE(eventually(*app_, [&] { return main_visible(); })) << "no clock advance needed";
}

TEST_F(ShellTest, WithoutAShownSplashTheStartTimeCounts) {
  start();
  // 6 s is past the 5.6 s minimum, counted from the start since no splash time was recorded, and
  // well short of the 20 s stall, which would also end the splash.
  clock_.advance(6s);  // the splash page never asked
  main_loads_and_is_ready();
  EXPECT_TRUE(eventually(*app_, [&] { return main_visible(); }));
}

TEST_F(ShellTest, StartMinimisedKeepsMainHiddenAndClosesTheSplashSoon) {
  write_prefs(R"({"prefs":{"startMinimized":true}})");
  start();
  EXPECT_EQ(splash_loads()["show"], false);
  main_loads_and_is_ready();
  // "splash-out" is the sign to wait for: revealed() also requires a visible main window, so it
  // would never become true here.
  ASSERT_TRUE(eventually(*app_, [&] { return count_events(*app_, "main", "splash-out") == 1; }));
  EXPECT_FALSE(main_visible());
  // The hidden window's web view is hidden too, as it is after a close to the tray.
  EXPECT_FALSE(app_->window("main")->webview_visible);
  // The stall timer and the fade. The fade has to be asleep before the 600 ms advance, or it would
  // still be waiting afterwards.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(600ms);
  EXPECT_TRUE(eventually(*app_, [&] { return !app_->window("splash"); }));
  EXPECT_FALSE(main_visible());
}

// The link on the command line changes what happens to the main window but not to the splash,
// which still stays hidden as the preference asks.
TEST_F(ShellTest, StartMinimisedWithADeepLinkStillReveals) {
  write_prefs(R"({"prefs":{"startMinimized":true}})");
  start({"/opt/vorna", "vorna://open/chart"});
  EXPECT_EQ(splash_loads()["show"], false);
  main_loads_and_is_ready();
  // The minimum time applies and counts from the start: the reveal comes at 5.6 s. The steps from
  // there to 6 s still find two sleepers, because the 600 ms fade has taken the place of the poll
  // beside the stall timer.
  advance_polled(6s, 2);
  EXPECT_TRUE(eventually(*app_, [&] { return main_visible(); }));
  // The link came before the page loaded, so it was parked; revealing the window does not use it
  // up.
  EXPECT_EQ(call("main", "take_link").value(), json("vorna://open/chart"));
}

TEST_F(ShellTest, StallAfterTwentySecondsThenRetry) {
  start();
  splash_loads();
  // 19.9 s, then 100 ms more below, so that the stall is shown to come at 20 s and not before. No
  // poll runs without a ready report, so large jumps are fine.
  clock_.advance(19900ms);
  app_->settle();
  EXPECT_FALSE(has_status(*app_, "Taking longer than usual"));
  clock_.advance(100ms);
  ASSERT_TRUE(
      eventually(*app_, [&] { return count_events(*app_, "splash", "splash-stalled") == 1; }));
  EXPECT_TRUE(has_status(*app_, "Taking longer than usual"));
  EXPECT_EQ(count_events(*app_, "splash", "splash-stalled"), 1);
  // With a splash on screen the stall only reports; the user decides through the retry, and the
  // splash has not ended.
  EXPECT_FALSE(main_visible());
  EXPECT_FALSE(ctx_->shell->revealed);

  // Both counts are taken before the retry and compared as differences, since the splash page's
  // own load has already sent a status.
  int reloads = app_->window("main")->reloads;
  int loading = 0;
  for (const auto& e : app_->page_events("splash"))
    loading += e.payload() == json("Loading the terminal");
  app_->page_emit("splash", "splash-retry", nullptr);
  // Checked straight after the event, with no settling: the retry is handled before page_emit()
  // returns.
  EXPECT_EQ(app_->window("main")->reloads, reloads + 1);
  int loading_after = 0;
  for (const auto& e : app_->page_events("splash"))
    loading_after += e.payload() == json("Loading the terminal");
  EXPECT_EQ(loading_after, loading + 1);
  // The first timer has run out, so this sleeper is the one started by the retry. Moving the clock
  // before it sleeps would make its 20 s count from a later time.
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "a new stall timer";
  clock_.advance(20s);
  ASSERT_TRUE(
      eventually(*app_, [&] { return count_events(*app_, "splash", "splash-stalled") == 2; }));
  // Two stalls do not prevent a normal end. By now 40 s have passed since the splash showed, so
  // the ready report reveals the main window without a further wait.
  main_loads_and_is_ready();
  EXPECT_TRUE(eventually(*app_, [&] { return main_visible(); }));
}

// Nobody can see or press a retry on a splash that was never shown, so the timer ends the splash
// itself and no stall is reported.
TEST_F(ShellTest, StallWithoutShownSplashFinishesAsIfReady) {
  start();
  clock_.advance(20s);
  ASSERT_TRUE(eventually(*app_, [&] { return main_visible(); }));
  EXPECT_FALSE(has_status(*app_, "Taking longer than usual"));
  EXPECT_EQ(count_events(*app_, "main", "splash-stalled"), 0);
}

// Ready and the stall timer racing, and repeated ready reports: the splash ends exactly once.
TEST_F(ShellTest, SplashEndRunsOnce) {
  start();
  splash_loads();
  // Posted, not called, so the report runs on the loop while this thread moves the clock. Either
  // the report or the stall timer may come first, and the checks hold for both orders.
  app_->post([this] { app_->page_emit("main", "terminal-ready", nullptr); });
  clock_.advance(20s);
  main_loads_and_is_ready();
  main_loads_and_is_ready();
  // Waits for at least one, so that a second end does not stall the wait; the exact count is
  // checked further down.
  ASSERT_TRUE(eventually(*app_, [&] { return count_events(*app_, "main", "splash-out") >= 1; }));
  // Gives a second, delayed end time to show itself before the count is taken.
  for (int i = 0; i < 5; ++i) clock_.advance(1s);
  app_->settle();
  EXPECT_EQ(count_events(*app_, "main", "splash-out"), 1);
  // One posted report and two direct ones make three. Only the end of the splash is limited to one
  // run, not the events that announce readiness.
  EXPECT_GE(count_events(*app_, "main", "splash-ready"), 3) << "repeated reports repeat the events";
}

TEST_F(ShellTest, MinimisingHidesTheWebViewAndRestoringShowsIt) {
  start();
  app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  // Waits for the whole reveal: it un-minimises and focuses after showing, so a minimise sent too
  // early could be undone.
  ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
  app_->user_minimize("main");
  EXPECT_FALSE(app_->window("main")->webview_visible);
  app_->user_restore("main");
  EXPECT_TRUE(app_->window("main")->webview_visible);
  // A hidden window's web view is not touched by resizes.
  app_->clear_journal();
  (void)app_->hide("main");
  // The window is already hidden, with its web view handled by the hide. Minimising it now has to
  // leave no web view action in the journal.
  app_->user_minimize("main");
  for (const auto& entry : app_->journal())
    EXPECT_EQ(entry.find("webview"), std::string::npos) << entry;
}

TEST_F(ShellTest, CloseToTrayHidesEverythingAndTheTrayBringsItBack) {
  start();
  app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
  // Both have to be asleep before the clock jumps by the fade time, or the splash would stay open
  // and be among the windows the close acts on.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the stall timer and the fade
  clock_.advance(kFadeTime);                 // the splash fades out and closes
  ASSERT_TRUE(eventually(*app_, [&] { return !app_->window("splash"); }));
  // Created directly on the desktop, standing for a chart window the user opened, to show that the
  // close acts on secondary windows as well as on main.
  ASSERT_TRUE(app_->create_window(
      {.label = "vorna-chart", .url = "app://localhost/app/solo", .visible = true}));
  app_->clear_journal();
  app_->user_close("main");
  EXPECT_TRUE(app_->window("main")) << "the close is prevented";
  EXPECT_FALSE(main_visible());
  EXPECT_FALSE(app_->window("vorna-chart")->visible);
  EXPECT_FALSE(app_->window("main")->webview_visible);
  EXPECT_FALSE(app_->window("vorna-chart")->webview_visible);
  auto journal = app_->journal();
  // The geometry is saved on the way to the tray too, not only on quitting.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "save_window_state"), journal.end());
  EXPECT_FALSE(app_->exit_code());

  // The clicks the tray reports: a host's SecondaryActivate is the middle button released, which
  // does nothing; its Activate is the left button released (a right click is the host's
  // ContextMenu, which shows the menu and reports no click).
  app_->tray_click({desktop::MouseButton::Middle, desktop::MouseButtonState::Up, false});
  EXPECT_FALSE(main_visible()) << "a middle click does nothing";
  EXPECT_FALSE(app_->window("vorna-chart")->visible);
  app_->tray_activate();
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(app_->window("vorna-chart")->visible);
  EXPECT_TRUE(app_->window("vorna-chart")->webview_visible);
  // Both windows come back, but main has to be the one in front.
  EXPECT_EQ(app_->focused_window(), "main");

  // Closes again to show that the "open" menu item brings the shell back as the icon's click does.
  app_->user_close("main");
  app_->tray_menu("open");
  EXPECT_TRUE(main_visible());
}

// Without a tray host a hidden shell could not be brought back: the close minimises instead, and
// the app says why once per process. (No other case here takes this path, so the one line is this
// case's even when every case runs in one process.)
TEST_F(ShellTest, CloseToTrayWithoutATrayHostMinimisesAndSaysSoOnce) {
  start();
  app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
  ASSERT_TRUE(app_->create_window(
      {.label = "vorna-chart", .url = "app://localhost/app/solo", .visible = true}));
  // Taken away only after the reveal, so the choice between hiding and minimising has to be made
  // at each close and not once at start-up.
  app_->set_tray_host(false);
  ASSERT_FALSE(app_->tray_shown());
  Status click = app_->tray_activate();
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error(), "no tray host shows the icon") << "an icon nobody shows takes no click";

  // Captures from here to the end of the loop, so the text examined covers both closes.
  testing::internal::CaptureStderr();
  // Two closes, because the message is limited to one per process: the second has to minimise in
  // the same way but silently.
  for (int close = 1; close <= 2; ++close) {
    SCOPED_TRACE("close " + std::to_string(close));
    app_->clear_journal();
    ASSERT_TRUE(app_->user_close("main"));
    ASSERT_TRUE(app_->window("main")) << "the close is prevented";
    for (const std::string label : {"main", "vorna-chart"}) {
      SCOPED_TRACE(label);
      // Visible and minimised together: the window stays known to the desktop and can be restored,
      // while its web view is hidden to stop it drawing.
      EXPECT_TRUE(app_->window(label)->visible) << "a hidden window could not be brought back";
      EXPECT_TRUE(app_->window(label)->minimized);
      EXPECT_FALSE(app_->window(label)->webview_visible);
    }
    auto journal = app_->journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "save_window_state"), journal.end());
    EXPECT_FALSE(app_->exit_code());
    // Both windows are restored so that the second pass starts from the same state as the first
    // and its minimising is a real change.
    ASSERT_TRUE(app_->user_restore("main"));
    ASSERT_TRUE(app_->user_restore("vorna-chart"));
  }
  std::string said = testing::internal::GetCapturedStderr();
  const std::string line = "no tray is shown on this desktop: closing the window minimises it\n";
  size_t first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  // Searches on from just after the first match. If there was none, `first + 1` wraps round to 0
  // and this search finds nothing either, so only the check above reports the missing line.
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "said once, not per close:\n" << said;

  // The host is back: the close hides to the tray again.
  app_->set_tray_host(true);
  ASSERT_TRUE(app_->user_close("main"));
  EXPECT_TRUE(app_->window("main"));
  EXPECT_FALSE(main_visible());
  EXPECT_FALSE(app_->window("vorna-chart")->visible);
  app_->tray_activate();
  EXPECT_TRUE(main_visible());
}

TEST_F(ShellTest, CloseWithoutTrayQuitsAndKeepsSecondaryWindowsRemembered) {
  write_prefs(
      R"({"prefs":{"closeToTray":false},"windows":[{"label":"vorna-chart","url":"app://localhost/app/solo"}]})");
  start();
  app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
  // The window has to exist before the close, or the quit would have no secondary window to
  // destroy and the last check would prove nothing.
  ASSERT_TRUE(eventually(*app_, [&] { return app_->has_window("vorna-chart"); }))
      << "the reveal reopens the remembered window";
  app_->user_close("main");
  EXPECT_EQ(app_->wait_for_exit(5s), 0);
  EXPECT_TRUE(ctx_->shell->quitting);
  // Closing a secondary window normally removes it from the remembered list. `quitting` is set
  // before the windows are destroyed, so this one stays and can be reopened at the next start.
  ASSERT_EQ(ctx_->shell->saved_copy().windows.size(), 1u) << "windows destroyed by quitting stay";
}

TEST_F(ShellTest, TrayQuitSavesGeometryAndExits) {
  start();
  // Neither page has loaded at this point, so the quit does not depend on the splash having ended.
  app_->tray_menu("quit");
  EXPECT_EQ(app_->wait_for_exit(5s), 0);
  // SetUp() begins with an empty folder, so the file can only have been written by this quit.
  EXPECT_TRUE(fs::read_file(fs::join(config_dir(), ".window-state.json")));
}

TEST_F(ShellTest, SavesQueuedBeforeTheQuitAreOnDiskWhenItReturnsInTheirOrder) {
  start();
  // The two records differ in `launchAtLogin`, `closeToTray` and both hotkeys, so a wrong order
  // shows both in the file and in the registrar's calls.
  const Prefs first{true, true, false, false, {"Ctrl+Shift+H", ""}};
  const Prefs second{false, true, true, false, {"", "Ctrl+Alt+B"}};
  for (const Prefs& p : {first, second}) {
    // Every key is spelled out, since set_prefs fills the missing ones with defaults and would not
    // keep values from the previous call.
    json prefs = {
        {"launchAtLogin", p.launchAtLogin},
        {"startMinimized", p.startMinimized},
        {"closeToTray", p.closeToTray},
        {"restoreWindows", p.restoreWindows},
        {"hotkeys", {{"tvLevels", p.hotkeys.tvLevels}, {"backdrop", p.hotkeys.backdrop}}}};
    ASSERT_TRUE(call("main", "set_prefs", {{"prefs", prefs}}));
  }
  // A third save of the same file, by another command: it has to carry the second preferences
  // along and not write back older ones.
  ASSERT_TRUE(call("main", "set_theme", {{"theme", "light"}}));
  ASSERT_TRUE(call("main", "quit"));
  // Read at once, with no flush: a process killed right after the quit answered loses nothing.
  Saved saved = load(prefs_path());
  EXPECT_EQ(saved.prefs, second) << "the later change is the one kept";
  EXPECT_EQ(saved.theme, "light");
  // `first` has launchAtLogin on and `second` has it off, hence enable and then disable. Skipping
  // to the last state would leave only one call.
  EXPECT_EQ(autostart_.calls(), (std::vector<std::string>{"enable", "disable"}))
      << "the registrar changes ran in the order asked, before the quit answered";
  EXPECT_EQ(app_->wait_for_exit(5s), 0);
}

TEST_F(ShellTest, FocusLossSavesGeometryAndSecondaryCloseForgets) {
  write_prefs(
      R"({"windows":[{"label":"vorna-a","url":"app://localhost/app/"},{"label":"vorna-b","url":"app://localhost/app/"},{"label":"vorna-a","url":"x"}]})");
  start();
  // Start-up alone does not reopen remembered windows, that happens at the reveal, so the window
  // is created here by hand.
  ASSERT_TRUE(
      app_->create_window({.label = "vorna-a", .url = "app://localhost/app/", .visible = true}));
  app_->clear_journal();
  // Focus has to be gained first, or moving it elsewhere would be no loss for this window.
  app_->user_focus("vorna-a");
  app_->focus_elsewhere();
  auto journal = app_->journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "save_window_state"), journal.end());
  app_->user_close("vorna-a");
  auto windows = ctx_->shell->saved_copy().windows;
  // "vorna-a" is listed twice and neither entry may remain. The removal goes by label, so the
  // differing address of the second entry does not save it.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].label, "vorna-b");
  // The removal is written to the file as well as made in memory, so the closed window does not
  // return at the next start.
  EXPECT_EQ(on_disk().windows, windows);
}

TEST_F(ShellTest, UpdateHooksAndTakeLink) {
  start({"/opt/vorna", "vorna://a", "vorna://b"});
  EXPECT_EQ(call("main", "take_link").value(), json("vorna://b")) << "room for one link: the last";
  EXPECT_EQ(call("main", "take_link").value(), json(nullptr));
  app_->clear_journal();
  // Prepares for the installer as a quit does, setting `quitting` and saving the geometry, but
  // leaves the app running so that a failed update can be undone.
  EXPECT_EQ(call("main", "before_update").value(), json(nullptr));
  EXPECT_TRUE(ctx_->shell->quitting);
  auto journal = app_->journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "save_window_state"), journal.end());
  // Clears `quitting` again. If it stayed set, windows closed later would wrongly be kept as
  // remembered.
  EXPECT_EQ(call("main", "update_failed").value(), json(nullptr));
  EXPECT_FALSE(ctx_->shell->quitting);
}

TEST_F(ShellTest, DeepLinksAfterThePageLoadedArePushed) {
  start();
  main_loads_and_is_ready();
  ASSERT_TRUE(app_->emit("deep-link://new-url", json::array({"vorna://x"})));
  app_->settle();
  ASSERT_EQ(count_events(*app_, "main", "deep-link"), 1);
  EXPECT_EQ(app_->page_events("main").back().payload(), json("vorna://x"));
  EXPECT_EQ(call("main", "take_link").value(), json(nullptr));
  // A payload that is not a list is dropped without an effect: the count below stays at one.
  ASSERT_TRUE(app_->emit("deep-link://new-url", json("not a list")));
  app_->settle();
  EXPECT_EQ(count_events(*app_, "main", "deep-link"), 1);
}

// A link that arrives once the main page has loaded brings the main window to the front from
// wherever it was, and the page gets it once, as an event; nothing is parked.
struct PutAway {
  // Becomes the test's name, like the name in SplashCase.
  const char* name;
  // False leaves the splash up with the main window not yet shown, so the link arrives before the
  // normal reveal.
  bool revealed_first;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the app is
  // passed in.
  void (*put_away)(MemoryApp&);
};

class DeepLinkAfterThePageLoaded : public ShellTest, public testing::WithParamInterface<PutAway> {};

TEST_P(DeepLinkAfterThePageLoaded, RevealsTheMainWindow) {
  const PutAway& c = GetParam();
  start();
  // Has to be sent before the ready report so that the reveal does not wait for the minimum time,
  // which would need the clock moved.
  if (c.revealed_first) app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  if (c.revealed_first) {
    ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
    // The reveal focused main. Taking the focus away first means the focus found at the end was
    // given by the link.
    app_->focus_elsewhere();
  }
  c.put_away(*app_);
  // Checks the starting point: without this, a `put_away` that did nothing would let the test pass
  // for the wrong reason.
  ASSERT_FALSE(main_visible() && !app_->window("main")->minimized) << "main is not on screen";
  ASSERT_NE(app_->focused_window(), "main");
  ASSERT_EQ(count_events(*app_, "main", "deep-link"), 0);

  ASSERT_TRUE(app_->emit("deep-link://new-url", json::array({"vorna://open/chart?s=ES"})));
  // No clock advance comes before this wait, so in the "splash still up" row the link reveals the
  // window without waiting for the minimum splash time.
  ASSERT_TRUE(
      eventually(*app_, [&] { return main_visible() && !app_->window("main")->minimized; }));
  EXPECT_TRUE(app_->window("main")->webview_visible);
  EXPECT_EQ(app_->focused_window(), "main");
  EXPECT_EQ(count_events(*app_, "main", "deep-link"), 1);
  // The events are searched by name because others, such as "splash-out", may follow the link. The
  // optional stays empty if none is found, which the comparison below reports as a difference.
  std::optional<json> payload;
  for (const auto& e : app_->page_events("main"))
    if (e.event == "deep-link") payload = e.payload();
  EXPECT_EQ(payload, json("vorna://open/chart?s=ES"));
  EXPECT_EQ(call("main", "take_link").value(), json(nullptr)) << "a pushed link is not parked too";
}

INSTANTIATE_TEST_SUITE_P(MainWindow, DeepLinkAfterThePageLoaded,
                         testing::Values(PutAway{"splash still up", false, [](MemoryApp&) {}},
                                         PutAway{"closed to the tray", true,
                                                 [](MemoryApp& app) { app.user_close("main"); }},
                                         PutAway{"minimised", true,
                                                 [](MemoryApp& app) { app.user_minimize("main"); }},
                                         PutAway{"minimised, then closed to the tray", true,
                                                 [](MemoryApp& app) {
                                                   // Two states to undo: bringing the window back has
                                                   // to show it and also un-minimise it.
                                                   app.user_minimize("main");
                                                   app.user_close("main");
                                                 }}),
                         [](const auto& info) { return support::case_name(info.param.name); });

// Before the main page has loaded a link is parked, not pushed; of two, the later one stays; the
// page takes it once. The load itself pushes nothing.
TEST_F(ShellTest, DeepLinkBeforeThePageLoadedIsParked) {
  start();
  // No page has been reported as loaded, so `page_loaded` is false and both links go to the single
  // parked place.
  ASSERT_TRUE(app_->emit("deep-link://new-url", json::array({"vorna://first"})));
  ASSERT_TRUE(app_->emit("deep-link://new-url", json::array({"vorna://second"})));
  app_->settle();
  EXPECT_EQ(count_events(*app_, "main", "deep-link"), 0);
  EXPECT_FALSE(main_visible()) << "parking reveals nothing by itself";
  // The load sets `page_loaded`, but a link parked earlier stays where it is until the page asks,
  // so it cannot arrive both as an event and as an answer.
  app_->page_loaded("main", "app://localhost/app/");
  app_->settle();
  EXPECT_EQ(count_events(*app_, "main", "deep-link"), 0);
  EXPECT_EQ(call("main", "take_link").value(), json("vorna://second"));
  // Taking a link empties the place, so the page cannot open the same link twice.
  EXPECT_EQ(call("main", "take_link").value(), json(nullptr));
}

TEST_F(ShellTest, CommandSurfaceRefusesAndAnswersUnknownNames) {
  start();
  // Through the channel, a setup command is unknown in application mode, before any capability
  // check or program code.
  auto refused = call("main", "setup_state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "command setup_state not found");
  // The dispatcher itself answers a name outside its table with the unknown-command text.
  desktop::Invocation inv{.command = "setup_state",
                          .window_label = "main",
                          .origin = "app://localhost",
                          .args = std::make_shared<json>(json::object())};
  // Empty until the reply is called, which separates "not answered yet" from "answered with an
  // error".
  std::optional<Result<json>> answer;
  // Called on the test's own thread: a name outside the table is refused at once, without going
  // through the loop or a task pool.
  commands_.dispatch(*ctx_, inv, [&](Result<json> r) { answer = std::move(r); });
  ASSERT_TRUE(answer) << "answered before dispatch returns";
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "command setup_state not found");
  // A loop command, dispatched on the loop as the channel does, answers before dispatch returns.
  inv.command = "take_link";
  // The refusal from the previous dispatch would otherwise count as this command's answer.
  answer.reset();
  bool answered_in_dispatch = false;
  app_->post([&] {
    commands_.dispatch(*ctx_, inv, [&](Result<json> r) { answer = std::move(r); });
    // Recorded inside the posted function, since after settle() an answer that came late could not
    // be told from an immediate one.
    answered_in_dispatch = answer.has_value();
  });
  ASSERT_TRUE(app_->settle());
  EXPECT_TRUE(answered_in_dispatch);
  ASSERT_TRUE(answer);
  // The outer `*` opens the optional and the inner one the result. The value is null because no
  // link is parked.
  EXPECT_EQ(**answer, json(nullptr));
}

TEST_F(ShellTest, SetPrefsRegistersThenStoresInOrder) {
  // The file holds a hotkey and a changed `closeToTray`, neither of which is sent below, to show
  // that set_prefs replaces the whole record and does not merge into it.
  write_prefs(
      R"({"prefs":{"closeToTray":false,"hotkeys":{"tvLevels":"Ctrl+Shift+H"}},"theme":"dark"})");
  start();
  app_->clear_journal();
  // The unknown key is ignored and does not make the call fail.
  auto r = call("main", "set_prefs", {{"prefs", {{"launchAtLogin", true}, {"somethingElse", 3}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  ASSERT_TRUE(ctx_->shell->flush_saves()) << "the registrar runs among the saves, in order";
  EXPECT_TRUE(autostart_.is_enabled().value());
  EXPECT_TRUE(app_->shortcuts().empty()) << "empty accelerators register nothing";
  auto journal = app_->journal();
  ASSERT_FALSE(journal.empty());
  // The old shortcuts are released first, so "Ctrl+Shift+H" from the file does not stay registered
  // beside the new settings.
  EXPECT_EQ(journal.front(), "unregister_all");
  Saved saved = on_disk();
  // `closeToTray` was false in the file and is true here: it went back to the default and did not
  // keep its saved value.
  EXPECT_EQ(saved.prefs, (Prefs{true, false, true, true, {}})) << "missing keys take defaults";
  // The theme shares the file with the preferences and has to survive a change to them.
  EXPECT_EQ(saved.theme, "dark");
  EXPECT_EQ(autostart_.calls().front(), "enable") << "the registrar before the hotkeys";
}

TEST_F(ShellTest, SetPrefsRefusesBadArgumentsAndChangesNothing) {
  start();
  // `body` is filled only where the request has to be sent as raw text: a json object cannot hold
  // the same key twice, so that flaw cannot be built from `args`.
  const struct {
    const char* name;
    json args;
    std::string body;
  } cases[] = {
      {"missing prefs", json::object(), ""},
      {"prefs not a record", {{"prefs", "yes"}}, ""},
      {"wrong type inside", {{"prefs", {{"closeToTray", 1}}}}, ""},
      {"duplicate key",
       {{"prefs", {{"closeToTray", false}}}},
       R"({"prefs":{"closeToTray":false,"closeToTray":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `body` selects the normal call; otherwise the text goes to the channel unparsed,
    // with its content type given by hand.
    Result<json> r = c.body.empty()
                         ? call("main", "set_prefs", c.args)
                         : app_->invoke_raw("main", "app://localhost", "set_prefs", c.body,
                                            {{"content-type", "application/json"}})
                               .wait();
    ASSERT_FALSE(r);
    // The body is read once, strictly, by the channel: a key given twice is a flaw of the body.
    const std::string key = c.body.empty() ? "prefs" : "body";
    // Matches only the start of the message, which names the argument and the command; the detail
    // that follows differs from case to case.
    EXPECT_NE(r.error().find("invalid args `" + key + "` for command `set_prefs`"),
              std::string::npos)
        << r.error();
  }
  // No preferences were written before start(), so the file's absence shows that none of the four
  // calls led to a save.
  EXPECT_FALSE(file_on_disk()) << "nothing saved";
  EXPECT_TRUE(autostart_.calls().empty());
}

// The state folder cannot be written (here: a file stands where the folder belongs, which stops
// root too): the command still answers null and the change lives on in memory.
TEST_F(ShellTest, SaveFailureKeepsTheChangeInMemory) {
  // Has to be done before start(), while nothing stands at that path. The temporary stream closes
  // at the end of the statement, so the text is in the file by then.
  std::ofstream(config_dir()) << "not a folder";
  start();
  ASSERT_EQ(call("main", "set_prefs", {{"prefs", {{"closeToTray", false}}}}).value(),
            json(nullptr));
  // The save failed, but what the app acts on is the copy in memory, which already holds the new
  // value.
  EXPECT_FALSE(ctx_->shell->prefs_snapshot().closeToTray);
  ASSERT_EQ(call("main", "set_theme", {{"theme", "light"}}).value(), json(nullptr));
  EXPECT_EQ(ctx_->shell->theme(), "light");
  // The failed saves neither replaced nor emptied the file that stands in the way.
  EXPECT_EQ(fs::read_file(config_dir()).value(), "not a folder");
  // Closing the main window now follows the preference held in memory: it quits.
  app_->page_emit("splash", "splash-continue", nullptr);
  main_loads_and_is_ready();
  ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
  app_->user_close("main");
  // The geometry cannot be saved either, as its file belongs in the same folder, yet the quit
  // still ends with 0.
  EXPECT_EQ(app_->wait_for_exit(5s), 0);
}

TEST_F(ShellTest, SetThemeStoresVerbatimAndAppliesToEveryWindow) {
  start();
  // The capital D is deliberate: the text is stored as given, but it matches no known theme, so
  // the windows fall back to the system's.
  ASSERT_TRUE(call("main", "set_theme", {{"theme", "Dark"}}));
  EXPECT_EQ(on_disk().theme, "Dark");
  EXPECT_EQ(app_->window("main")->theme, desktop::Theme::System);
  EXPECT_EQ(app_->window("splash")->theme, desktop::Theme::System);
  ASSERT_TRUE(call("main", "set_theme", {{"theme", "light"}}));
  // The command came from the main page, yet the splash window changes too.
  EXPECT_EQ(app_->window("splash")->theme, desktop::Theme::Light);
  // A theme that is not a text is refused, unlike an unknown name, which is accepted and stored.
  EXPECT_FALSE(call("main", "set_theme", {{"theme", 1}}));
}

// The page's quit: `quitting` is set, the geometry saved, TradingView left, then the loop ends with
// 0, in that order. The page cannot count on an answer (the app may be gone first), but one that
// comes is null.
TEST_F(ShellTest, QuitCommandRunsTheQuitSequence) {
  start();
  app_->clear_journal();
  std::vector<std::string> at_cleanup;  // the journal when TradingView is left
  bool quitting_at_cleanup = false;
  int cleanups = 0;
  // Set after start(), which builds the context, and before the quit. It copies the journal at the
  // moment of leaving, so what came before can be told from what came after.
  ctx_->tv_exit_cleanup = [&] {
    ++cleanups;
    quitting_at_cleanup = ctx_->shell->quitting;
    at_cleanup = app_->journal();
  };
  EXPECT_FALSE(ctx_->shell->quitting);
  // Both outcomes are accepted: the loop may end before the reply gets through, and the pending
  // call then fails with the text checked below.
  auto answer = app_->invoke("main", "quit", json::object()).wait(5s);
  if (answer) {
    EXPECT_EQ(*answer, json(nullptr));
  } else {
    EXPECT_EQ(answer.error(), "the application ended before command quit answered");
  }
  // Waits for the loop to end before the values recorded by the hook are read.
  EXPECT_EQ(app_->wait_for_exit(5s), 0);
  EXPECT_TRUE(ctx_->shell->quitting);
  // Once only, so leaving is not repeated by the steps that end the loop.
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(quitting_at_cleanup) << "quitting is set before TradingView is left";
  auto has = [](const std::vector<std::string>& j, const char* entry) {
    return std::find(j.begin(), j.end(), entry) != j.end();
  };
  EXPECT_TRUE(has(at_cleanup, "save_window_state"))
      << "the geometry is saved before TradingView is left";
  EXPECT_FALSE(has(at_cleanup, "exit 0")) << "the exit comes last";
  EXPECT_TRUE(has(app_->journal(), "exit 0"));
}

// ---- geometry -----------------------------------------------------------------------------

class GeometryTest : public ShellTest {};

TEST_F(GeometryTest, FitToASmallWorkArea) {
  // Set before start(), because the main window is fitted to the work area while it is being
  // created.
  app_->set_monitors({{.name = "small",
                       .position = {0, 0},
                       .size = {1280, 760},
                       .work_position = {0, 0},
                       .work_size = {1280, 720},
                       .scale_factor = 1.0}});
  start();
  auto main = app_->window("main");
  ASSERT_TRUE(main->min_inner_size);
  // The usual minimum of 1300x850, seen in the next test, is larger than this work area in both
  // directions, so it is cut down to 1280x720. Otherwise the window could not be made to fit.
  EXPECT_EQ(*main->min_inner_size, (desktop::LogicalSize{1280, 720}));
  EXPECT_LE(main->inner_size.width, 1280);
  EXPECT_LE(main->inner_size.height, 720);
  auto journal = app_->journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "center main"), journal.end());
}

TEST_F(GeometryTest, FitUsesLogicalPixelsOnAScaledMonitor) {
  app_->set_monitors({{.name = "hidpi",
                       .position = {0, 0},
                       .size = {2880, 1800},
                       .work_position = {0, 0},
                       .work_size = {2880, 1700},
                       .scale_factor = 2.0}});
  start();
  // The work area is 2880/2 = 1440 by 1700/2 = 850 logical pixels, so the usual minimum of
  // 1300x850 just fits and is not reduced.
  EXPECT_EQ(*app_->window("main")->min_inner_size, (desktop::LogicalSize{1300, 850}));
}

TEST_F(GeometryTest, KeepOnScreenBringsBackAnOffScreenWindow) {
  start();
  // Far outside the desktop, as after a monitor has been unplugged.
  app_->move_window("main", {5000, 4000});
  keep_on_screen(*ctx_, "main", 1440, 900);
  auto main = app_->window("main");
  EXPECT_EQ(main->inner_size, (desktop::PhysicalSize{1440, 900}));
  // The given 1440x900 size centred: margins of 240 and 90 on each side make up 1920x1080.
  EXPECT_EQ(main->outer_position, (desktop::PhysicalPosition{240, 90}));
}

TEST_F(GeometryTest, KeepOnScreenShrinksAWindowLargerThanItsMonitor) {
  app_->set_monitors({{.name = "a",
                       .position = {0, 0},
                       .size = {1920, 1080},
                       .work_position = {0, 0},
                       .work_size = {1920, 1040},
                       .scale_factor = 1.0},
                      {.name = "b",
                       .position = {1920, 0},
                       .size = {1280, 720},
                       .work_position = {1920, 0},
                       .work_size = {1280, 720},
                       .scale_factor = 1.0}});
  start();
  // Removes the minimum set at start-up, which could otherwise hold the window above the 1000x600
  // it has to shrink to.
  ASSERT_TRUE(app_->set_min_inner_size("main", std::nullopt));
  ASSERT_TRUE(app_->set_inner_size("main", {1500, 900}));
  // The window spans x from 1950 to 3450. Monitor "a" ends at 1920, so it touches only "b", which
  // ends at 3200.
  app_->move_window("main", {1950, 10});  // on the small monitor only, and bigger than it
  keep_on_screen(*ctx_, "main", 1000, 600);
  auto main = app_->window("main");
  EXPECT_EQ(main->inner_size, (desktop::PhysicalSize{1000, 600}));
  // Centred on "b": 1920 + (1280 - 1000) / 2 = 2060 across and (720 - 600) / 2 = 60 down.
  EXPECT_EQ(main->outer_position, (desktop::PhysicalPosition{1920 + 140, 60}));
  // A window that fits where it is stays untouched.
  app_->clear_journal();
  // The same call again has nothing to correct, so it must not move or resize the window; an empty
  // journal shows that it issued no action.
  keep_on_screen(*ctx_, "main", 1000, 600);
  EXPECT_TRUE(app_->journal().empty());
}

TEST_F(GeometryTest, WindowStateRestoresSizeAndPositionAtTheNextStart) {
  start();
  // Size and position both differ from what start-up chooses, so finding them again after the
  // restart shows that they were read from the file.
  ASSERT_TRUE(app_->set_inner_size("main", {1500, 950}));
  app_->move_window("main", {100, 50});
  app_->tray_menu("quit");
  // The state file is complete only once the app has ended, so it is read after the exit.
  ASSERT_EQ(app_->wait_for_exit(5s), 0);
  auto text = fs::read_file(fs::join(config_dir(), ".window-state.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("splash"), std::string::npos) << "the splash is never kept";
  // Replaces the app but keeps the temporary folder, so the second start finds the files of the
  // first. start() then builds a new context on it.
  restart_app();
  start();
  auto main = app_->window("main");
  EXPECT_EQ(main->inner_size, (desktop::PhysicalSize{1500, 950}));
  EXPECT_EQ(main->outer_position, (desktop::PhysicalPosition{100, 50}));
  // The splash has its fixed size again, as nothing about it was stored.
  EXPECT_EQ(app_->window("splash")->inner_size, (desktop::PhysicalSize{720, 440}));
}

// The splash window's background is the splash page's own, so the page's first frame changes
// nothing else: "--bg" of the light (":root") and dark rules of ident.css.
TEST(SplashBackground, IsThePagesOwn) {
  auto css = fs::read_file(std::string(VORNA_UI_DIR) + "/splash/ident.css");
  ASSERT_TRUE(css) << css.error();
  // Gives the "--bg" value of one rule, or a sentence saying what is missing, so that a changed
  // style sheet fails the comparison with a readable reason.
  auto bg_after = [&](const std::string& rule) -> std::string {
    // The text searched for includes the opening brace, so ":root {" does not match the dark rule,
    // where ":root" is followed by a bracket.
    size_t at = css->find(rule);
    if (at == std::string::npos) return "no rule " + rule;
    size_t bg = css->find("--bg:", at), end = css->find('}', at);
    // A "--bg:" found after the closing brace belongs to a later rule and must not be taken for
    // this one's.
    if (bg == std::string::npos || bg > end) return "no --bg in " + rule;
    // `bg + 5` skips the five characters of "--bg:", then the spaces. For "--bg: red;" the value
    // runs from "r" up to the semicolon and is "red".
    size_t value = css->find_first_not_of(' ', bg + 5);
    return css->substr(value, css->find(';', value) - value);
  };
  EXPECT_EQ(bg_after(":root {"), kSplashLight);
  EXPECT_EQ(bg_after(":root[data-theme=\"dark\"] {"), kSplashDark);
}

}  // namespace

// The handlers' argument readers answer the framework's invalid-argument text with the first flaw.
TEST(HandlerArguments, AFlawIsTheFrameworksTextForTheCommandAndKey) {
  // Builds a request without an app or a channel. With nullopt `args` stays a null pointer, which
  // is how a request without a body reaches the readers.
  auto call = [](std::optional<json> args) {
    desktop::Invocation inv{.command = "save_export"};
    if (args) inv.args = std::make_shared<const json>(std::move(*args));
    return inv;
  };
  // The command's name comes from the request and the key from the reader's second argument, so
  // each reader produces this prefix itself.
  const std::string pre = "invalid args `extensions` for command `save_export`: ";
  // Ordered from the outside in: the body, its type, the key, the key's type, and last a single
  // item. Each row is correct up to the level it tests.
  const struct {
    const char* name;
    std::optional<json> args;
    std::string error;
  } cases[] = {
      {"no body", std::nullopt, pre + "invalid type: null, expected an object"},
      {"not an object", json::array(), pre + "invalid type: an array, expected an object"},
      {"missing", json::object(), pre + "missing required key `extensions`"},
      {"not an array", json{{"extensions", "csv"}},
       pre + "invalid type: a string, expected an array"},
      {"an item not a text", json{{"extensions", {"csv", 7}}},
       pre + "extensions[1]: invalid type: the integer 7, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = arg_texts(call(c.args), "extensions");
    // Has to stop here on an unexpected success, since error() is read next.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // The order of the items is kept.
  EXPECT_EQ(arg_texts(call(json{{"extensions", {"csv", "txt"}}}), "extensions").value(),
            (std::vector<std::string>{"csv", "txt"}));
  // An optional number: absent and null are none, anything else must be a number.
  EXPECT_EQ(arg_opt_number(call(json{{"n", nullptr}}), "n").value(), std::nullopt);
  EXPECT_EQ(arg_opt_number(call(json::object()), "n").value(), std::nullopt);
  // An integer is accepted and read as a floating-point number.
  EXPECT_EQ(arg_opt_number(call(json{{"n", 2}}), "n").value(), 2.0);
  // A number written as text is refused, not converted. Unlike null, it does not count as absent.
  EXPECT_EQ(
      arg_opt_number(call(json{{"n", "2"}}), "n").error(),
      "invalid args `n` for command `save_export`: invalid type: a string, expected a number");
}
