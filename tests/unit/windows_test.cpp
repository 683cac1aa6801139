// Secondary windows and the remembered list: the label rule, the size rules of opening and of
// reopening, the Discord return, open_window through the page channel, the bookkeeping of
// desktop.json as windows open, navigate and close (with and without `quitting`), restore at
// reveal, and relaunch. Run against the in-memory desktop with a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/file.h"
#include "config/config.h"
#include "desktop/window_state.h"
#include "shell/secondary.h"
#include "shell_fixture.h"

using namespace vorna;
using namespace vorna::shell;
using namespace vorna::shell_test;
using desktop::LogicalSize;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;
using support::error_of;

namespace {

// ---- pure rules -----------------------------------------------------------------------------

TEST(WindowRules, LabelRule) {
  // The length limit counts the prefix: 6 + 58 = 64 characters pass, 6 + 59 = 65 do not. After the
  // lower-case prefix the accepted rows hold ASCII letters, digits, hyphen and underscore; a
  // blank, a dot, a slash or a UTF-8 byte makes the label foreign.
  const struct {
    std::string label;
    bool ours;
  } cases[] = {
      {"vorna-", true},  // the prefix alone is 6 characters
      {"vorna-chart", true},
      {"vorna-Chart_2-b", true},
      {"vorna-" + std::string(58, 'x'), true},   // 64 characters
      {"vorna-" + std::string(59, 'x'), false},  // 65
      {"vorna", false},
      {"main", false},
      {"setup", false},
      {"splash", false},
      {"", false},
      {"Vorna-chart", false},
      {"vorna_chart", false},
      {"vorna- chart", false},
      {"vorna-chart ", false},
      {"vorna-a.b", false},
      {"vorna-a/b", false},
      {"vorna-\xC3\xA9", false},  // é
      {"xvorna-chart", false},
      {"vorna-webdriver-1", true},  // the rule's; not a secondary window (see config_test)
  };
  for (const auto& c : cases) {
    // The quotes make an empty label or a trailing blank visible in a failure message.
    SCOPED_TRACE("\"" + c.label + "\"");
    EXPECT_EQ(config::is_window_label(c.label), c.ours);
  }
}

// Trimming works on Unicode white space, not just ASCII, and touches the two ends alone: the
// double blank inside "Two  words" stays. A title with nothing left falls back to "VORNA", so a
// window is not left without a name.
TEST(WindowRules, TitleIsTrimmedAndNeverEmpty) {
  const struct {
    const char* given;
    const char* title;
  } cases[] = {
      {"Chart", "Chart"},
      {"  Chart \t\n", "Chart"},
      {"Two  words", "Two  words"},
      {"", "VORNA"},
      {" \t ", "VORNA"},
      {"\xC2\xA0"
       "Chart\xE3\x80\x80",
       "Chart"},                  // no-break space, ideographic space
      {"\xE2\x80\x83", "VORNA"},  // em space only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(window_title(c.given), c.title);
  }
}

// Width and height are settled separately. A given minimum is raised to at least 320 or 200, a
// missing one becomes 1300 or 880, and the asked size then grows to that minimum. With a minimum
// width of 400, no minimum height and 900 x 600 asked, the minimum is 400 x 880 and the window 900
// x 880.
TEST(WindowRules, OpenSizes) {
  const struct {
    const char* name;
    std::optional<double> min_w, min_h;
    double w, h;
    LogicalSize min, size;
  } cases[] = {
      {"given minimums above the floor", 480, 320, 900, 600, {480, 320}, {900, 600}},
      {"minimums raised to 320 x 200", 100, 50, 900, 600, {320, 200}, {900, 600}},
      {"a size below the minimum grows", 500, 400, 200, 100, {500, 400}, {500, 400}},
      {"no minimums: 1300 x 880", std::nullopt, std::nullopt, 900, 600, {1300, 880}, {1300, 880}},
      {"no minimums, a bigger size stays",
       std::nullopt,
       std::nullopt,
       1600,
       1000,
       {1300, 880},
       {1600, 1000}},
      {"only a minimum width", 400, std::nullopt, 900, 600, {400, 880}, {900, 880}},
      {"only a minimum height", std::nullopt, 300, 900, 600, {1300, 300}, {1300, 600}},
      {"zero and negative minimums", 0, -5, 900, 600, {320, 200}, {900, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is worked out from the minimum just computed, not from the raw arguments, so the
    // two calls are checked as a chain: 200 x 100 with minimums 500 and 400 has to end at 500 x
    // 400.
    LogicalSize min = open_min_size(c.min_w, c.min_h);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(open_size(c.w, c.h, min), c.size);
  }
}

// Here zero means "not recorded", and the two values count as a pair, unlike on opening: 500 x 0
// on /app/solo gives 320 x 200, not 500 x 200. Without a usable pair the path picks the minimum.
// The size starts from 1280 x 800 and grows to the minimum, so 1300 x 880 and 1400 x 900 win over
// it.
TEST(WindowRules, RestoreSizes) {
  const struct {
    const char* name;
    double min_w, min_h;
    const char* path;
    LogicalSize min, size;
  } cases[] = {
      {"detached chart without a minimum", 0, 0, "/app/solo", {320, 200}, {1280, 800}},
      {"other page without a minimum", 0, 0, "/app/", {1300, 880}, {1300, 880}},
      {"a small recorded minimum is raised", 100, 100, "/app/", {320, 200}, {1280, 800}},
      {"a large recorded minimum is kept", 1400, 900, "/app/solo", {1400, 900}, {1400, 900}},
      {"one value missing counts as none", 500, 0, "/app/solo", {320, 200}, {1280, 800}},
      {"one value missing, other page", 0, 500, "/app/x", {1300, 880}, {1300, 880}},
      {"the solo path is exact", 0, 0, "/app/solo/", {1300, 880}, {1300, 880}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogicalSize min = restore_min_size(c.min_w, c.min_h, c.path);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(restore_size(min), c.size);
  }
}

// Two kinds of "nothing" must stay apart: no value means the address is not the return page, an
// empty string means it is that page but brought no token. The path has to match exactly while the
// origin does not matter. The first `discord` parameter wins even when it is empty, and a broken
// escape such as %zz is kept as written.
TEST(WindowRules, DiscordReturnQuery) {
  const struct {
    const char* url;
    std::optional<std::string> value;
  } cases[] = {
      {"app://localhost/app/discord?discord=abc", "abc"},
      {"app://localhost/app/discord?discord=a+b%21%2B", "a b!+"},
      {"app://localhost/app/discord?code=1&discord=first&discord=second", "first"},
      {"app://localhost/app/discord?discord=&discord=second", ""},
      {"app://localhost/app/discord?discord=x=y", "x=y"},
      {"app://localhost/app/discord?discord=%zz", "%zz"},
      {"app://localhost/app/discord?discord=caf%C3%A9#frag", "caf\xC3\xA9"},
      {"app://localhost/app/discord?other=1", ""},
      {"app://localhost/app/discord?discord", ""},
      {"app://localhost/app/discord", ""},
      {"http://127.0.0.1:8123/app/discord?discord=z", "z"},  // any origin
      {"https://example.com/app/discord?discord=z", "z"},
      {"app://localhost/app/discord/?discord=z", std::nullopt},
      {"app://localhost/app/discordx?discord=z", std::nullopt},
      {"app://localhost/app/other?discord=z", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(discord_return(c.url), c.value);
  }
}

// ---- on the shell ---------------------------------------------------------------------------

class WindowsTest : public ShellTest {
 protected:
  // The splash goes, the main window is shown: reveal has run (and started the restore).
  void reveal() {
    // Both halves are needed before the main window is shown: the splash has to be told to go on,
    // and the main page has to load and report itself ready. A failed ASSERT in this helper ends
    // the helper alone; the calling test runs on.
    app_->page_emit("splash", "splash-continue", nullptr);
    main_loads_and_is_ready();
    ASSERT_TRUE(eventually(*app_, [&] { return revealed(); }));
  }

  // The baseline arguments for open_window, which tests change key by key. The title carries
  // blanks and the address is relative on purpose, so that each plain open also goes through
  // trimming and resolving.
  static json chart(std::string label = "vorna-chart") {
    return {{"label", std::move(label)},
            {"url", "/app/solo"},
            {"title", " Chart "},
            {"width", 900},
            {"height", 600},
            {"minWidth", 480},
            {"minHeight", 320},
            {"noFrame", true}};
  }

  // The list in memory; in_file() reads the same list back from disk. Tests compare both where it
  // matters that a change was also written, not merely noted.
  std::vector<Remembered> remembered() { return ctx_->shell->saved_copy().windows; }
  std::vector<Remembered> in_file() { return on_disk().windows; }
};

TEST_F(WindowsTest, OpenWindowBuildsTheWindowAndRemembersIt) {
  start();
  auto answer = call("main", "open_window", chart());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  auto w = app_->window("vorna-chart");
  // An ASSERT, because the lines below read through `w`; an EXPECT would carry on with an empty
  // result.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.url, "app://localhost/app/solo") << "resolved against the calling page";
  EXPECT_EQ(w->title, "Chart");
  EXPECT_EQ(w->options.inner_size, (LogicalSize{900, 600}));
  EXPECT_EQ(w->min_inner_size, (LogicalSize{480, 320}));
  EXPECT_FALSE(w->options.position) << "centred without a position";
  EXPECT_FALSE(w->options.decorations);
  EXPECT_TRUE(w->transparent) << "frameless with the material on";
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->options.browser_args, std::string(kBrowserArgs));
  // The record holds the resolved address, the trimmed title and the minimum size. The opening
  // size of 900 x 600 is not part of it, which is why a restored window's size is derived from its
  // minimum.
  const std::vector<Remembered> want{
      {"vorna-chart", "app://localhost/app/solo", "Chart", 480, 320}};
  EXPECT_EQ(remembered(), want);
  EXPECT_EQ(in_file(), want);
}

TEST_F(WindowsTest, OpenWindowOptions) {
  const struct {
    const char* name;
    json change;
    bool material_on;
    std::optional<desktop::LogicalPosition> position;
    bool decorations, transparent;
    const char* title;
  } cases[] = {
      {"both x and y place it",
       {{"x", 40}, {"y", 30}},
       true,
       desktop::LogicalPosition{40, 30},
       false,
       true,
       "Chart"},
      {"only x: centred", {{"x", 40}}, true, std::nullopt, false, true, "Chart"},
      {"only y: centred", {{"y", 30}}, true, std::nullopt, false, true, "Chart"},
      {"with a frame: decorated and solid",
       {{"noFrame", false}},
       true,
       std::nullopt,
       true,
       false,
       "Chart"},
      {"frameless without material: solid", json::object(), false, std::nullopt, false, false,
       "Chart"},
      {"a blank title", {{"title", "  "}}, true, std::nullopt, false, true, "VORNA"},
  };
  // One start serves all the rows, so the change of the environment variable between them takes
  // effect only if the setting is read as each window is opened.
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches set the state outright, so that no row inherits the material setting of the
    // row before it.
    if (c.material_on)
      unsetenv("VORNA_WINDOW_EFFECT");
    else
      setenv("VORNA_WINDOW_EFFECT", "none", 1);
    // Each row needs a label of its own: opening a label that already has a window just focuses
    // that window and would ignore the row's options.
    std::string label = "vorna-w" + std::to_string(n++);
    json args = chart(label);
    // Keys in `change` replace or add to the baseline. An empty object leaves the chart as it is,
    // which here tests the material setting alone.
    args.update(c.change);
    auto answer = call("main", "open_window", args);
    ASSERT_TRUE(answer) << answer.error();
    auto w = app_->window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.position, c.position);
    EXPECT_EQ(w->options.decorations, c.decorations);
    EXPECT_EQ(w->transparent, c.transparent);
    EXPECT_EQ(w->title, c.title);
    // A newly remembered window goes to the end of the list, so back() is this row's entry; the
    // fallback title has to reach the record as well as the window.
    EXPECT_EQ(remembered().back().title, c.title);
  }
  // The variable belongs to the process, so it is removed to keep it from reaching tests that run
  // later.
  unsetenv("VORNA_WINDOW_EFFECT");
}

TEST_F(WindowsTest, OpenWindowTwiceFocusesTheOneWindow) {
  start();
  reveal();
  ASSERT_TRUE(call("main", "open_window", chart()));
  // Focus is moved away first. Otherwise the new window might still have it, and the later check
  // would not show that the second open_window gave it focus.
  ASSERT_TRUE(app_->user_focus("main"));
  auto before = app_->window("vorna-chart");
  auto file_before = file_on_disk();
  json again = chart();
  // The address, the width and the minimum width all differ from the first call, so applying any
  // of them to the existing window or to its record would show in the comparisons below.
  again["url"] = "/app/";
  again["width"] = 1500;
  again["minWidth"] = 1000;
  auto answer = call("main", "open_window", again);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  app_->settle();
  auto labels = app_->window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "vorna-chart"), 1);
  EXPECT_EQ(app_->focused_window(), "vorna-chart");
  auto after = app_->window("vorna-chart");
  EXPECT_EQ(after->url, before->url);
  EXPECT_EQ(after->inner_size, before->inner_size);
  EXPECT_EQ(after->min_inner_size, before->min_inner_size);
  EXPECT_EQ(file_on_disk(), file_before) << "the record is not touched";
}

// A double click: the second open of a label arrives while the first one's window is still being
// built. It waits for that window and focuses it; neither call fails, one window exists.
TEST_F(WindowsTest, OpenWindowTwiceAtOnceMakesOneWindow) {
  start();
  reveal();
  // Holding the first creation half-way fixes the order of events that a double click leaves to
  // chance: the second call is sure to arrive while the label has no finished window yet.
  app_->hold_creation("vorna-chart");
  // invoke() hands back a pending answer at once. Waiting here would block the test, because the
  // creation goes on only after release_creation() below.
  auto first = app_->invoke("main", "open_window", chart());
  ASSERT_TRUE(eventually(*app_, [&] { return app_->creation_waiting("vorna-chart"); }));
  auto second = app_->invoke("main", "open_window", chart());
  // The second call has arrived: it waits for the first one's creation, or (unserialised) it has
  // gone past the existence check and built a window of its own.
  ASSERT_TRUE(eventually(*app_, [&] {
    return ctx_->window_creation.waiting("vorna-chart") == 1 || second.answered();
  }));
  // The release has to come after the second call was seen waiting. Earlier, the first call could
  // finish and the second would be an ordinary open of an existing window, which the test above
  // already covers.
  app_->release_creation("vorna-chart");
  for (const auto* answer : {&first, &second}) {
    auto got = answer->wait();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, json(nullptr));
  }
  auto labels = app_->window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "vorna-chart"), 1);
  // Two successful answers must still leave a single record, or the next start would find the
  // label twice.
  EXPECT_EQ(remembered().size(), 1u);
  EXPECT_TRUE(app_->protocol_errors().empty());
}

TEST_F(WindowsTest, OpenWindowRefusalsRememberNothing) {
  const struct {
    const char* name;
    json change;
    std::string error;
  } cases[] = {
      {"a label of the app", {{"label", "main"}}, "not a label of ours"},
      {"a label without the prefix", {{"label", "vorna"}}, "not a label of ours"},
      {"a blank in the label", {{"label", "vorna- x"}}, "not a label of ours"},
      {"a label of 65 characters",
       {{"label", "vorna-" + std::string(59, 'a')}},
       "not a label of ours"},
      {"another host", {{"url", "https://evil.example/app/"}}, "not the site's URL"},
      {"another origin through the authority", {{"url", "//evil/x"}}, "not the site's URL"},
      {"not an address", {{"url", "http://[::1"}}, "not a URL"},
      {"a missing width",
       {{"width", nullptr}},
       "invalid args `width` for command `open_window`: invalid type: null, expected a number"},
      {"noFrame not a boolean",
       {{"noFrame", "yes"}},
       "invalid args `noFrame` for command `open_window`: invalid type: a string, expected a "
       "boolean"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = chart();
    // update() with a null value stores null and does not remove the key. The "missing width" row
    // therefore tests a null of the wrong type, and the truly absent key needs its own case after
    // the loop.
    args.update(c.change);
    auto answer = call("main", "open_window", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  json no_height = chart();
  no_height.erase("height");
  EXPECT_EQ(error_of(call("main", "open_window", no_height)),
            "invalid args `height` for command `open_window`: missing required key `height`");
  // These arguments are valid, so the call gets past the checks and fails at the window system.
  // Its message reaches the page unchanged, and nothing may have been recorded for a window that
  // does not exist.
  app_->fail_next("create_window", "vorna-chart", "the window system said no");
  EXPECT_EQ(error_of(call("main", "open_window", chart())), "the window system said no");
  EXPECT_FALSE(app_->has_window("vorna-chart"));
  EXPECT_TRUE(remembered().empty());
  // No file at all, rather than an empty list: starting up does not write one by itself, and a
  // refused open must not either.
  EXPECT_FALSE(file_on_disk()) << "nothing was written";
}

// A secondary window's entry follows its pages; open_window on a remembered label only updates the
// minimum size.
TEST_F(WindowsTest, PageLoadsKeepTheEntryCurrent) {
  // The list is seeded before start() so that the app reads it as its own. Restoring is off, which
  // leaves the entry as a mere record until open_window builds the window.
  write_prefs(
      R"({"prefs":{"restoreWindows":false},"windows":[{"label":"vorna-chart","url":"app://localhost/app/old","title":"Old","min_w":0,"min_h":0}]})");
  start();
  ASSERT_TRUE(call("main", "open_window", chart()));
  // The window was opened at /app/solo as "Chart", yet the entry keeps its old address and title;
  // just 0 x 0 has become 480 x 320. The address and title change when a page load reports them.
  EXPECT_EQ(remembered(),
            (std::vector<Remembered>{{"vorna-chart", "app://localhost/app/old", "Old", 480, 320}}));
  ASSERT_TRUE(app_->page_loaded("vorna-chart", "app://localhost/app/solo?s=1", "Page title"));
  // The entry takes the title the window carries when a page loads, so the rename is followed by
  // another load before the record is compared.
  ASSERT_TRUE(app_->set_title("vorna-chart", "Renamed"));
  ASSERT_TRUE(app_->page_loaded("vorna-chart", "app://localhost/app/solo?s=2"));
  const std::vector<Remembered> want{
      {"vorna-chart", "app://localhost/app/solo?s=2", "Renamed", 480, 320}};
  EXPECT_EQ(remembered(), want);
  EXPECT_EQ(in_file(), want);
  // A secondary window that was never opened through open_window is recorded by its first load.
  ASSERT_TRUE(app_->create_window(
      {.label = "vorna-other", .url = "app://localhost/app/", .title = "Other"}));
  // An address on another host is recorded like any other; it is at restore that such an entry is
  // passed over. The minimum stays 0 x 0, which the restore rule reads as "none recorded".
  ASSERT_TRUE(app_->page_loaded("vorna-other", "https://elsewhere.example/x"));
  EXPECT_EQ(remembered().back(),
            (Remembered{"vorna-other", "https://elsewhere.example/x", "Other", 0, 0}));
  // The main window and the splash are never remembered.
  auto count = remembered().size();
  main_loads_and_is_ready();
  EXPECT_EQ(remembered().size(), count);
}

TEST_F(WindowsTest, DiscordReturnReachesTheMainPageAndClosesTheWindow) {
  start();
  main_loads_and_is_ready();
  json args = chart("vorna-discord");
  // A page below the return path, not the return page itself: the exact path match lets the
  // sign-in start here without being taken for its end.
  args["url"] = "/app/discord/start";
  ASSERT_TRUE(call("main", "open_window", args));
  // The sign-in page itself, on another origin, is an ordinary navigation.
  ASSERT_TRUE(app_->page_loaded("vorna-discord", "https://sign-in.example/authorize"));
  EXPECT_EQ(count_events(*app_, "main", "discord-return"), 0);
  EXPECT_EQ(remembered().back().url, "https://sign-in.example/authorize");
  // The whole query rule in one navigation: a foreign origin is accepted, `state` is skipped, the
  // first `discord` wins over the second, and "tok+en%2F1" is decoded to "tok en/1" before the
  // main page gets it.
  ASSERT_TRUE(app_->page_loaded("vorna-discord",
                                "http://127.0.0.1:8123/app/discord?state=s&discord=tok+en%2F1"
                                "&discord=second"));
  app_->settle();
  ASSERT_EQ(count_events(*app_, "main", "discord-return"), 1);
  EXPECT_EQ(app_->page_events("main").back().payload(), json("tok en/1"));
  EXPECT_FALSE(app_->has_window("vorna-discord"));
  // The entry goes with the window, in memory and on disk, so the address that carried the token
  // is not left in the file.
  EXPECT_TRUE(remembered().empty());
  EXPECT_TRUE(in_file().empty());
  // The same page in another secondary window is only a page.
  ASSERT_TRUE(call("main", "open_window", chart()));
  ASSERT_TRUE(app_->page_loaded("vorna-chart", "app://localhost/app/discord?discord=x"));
  app_->settle();
  EXPECT_EQ(count_events(*app_, "main", "discord-return"), 1);
  EXPECT_TRUE(app_->has_window("vorna-chart"));
}

// A window that is gone before open_window has remembered it (its page closed it at once) is not
// left in the list. Here it goes at its first window event, which the loop handles before
// open_window's next step (the material) reaches it.
TEST_F(WindowsTest, AWindowGoneBeforeItWasRememberedIsNotKept) {
  start();
  bool gone = false;
  // The replacement still passes each event to on_window_event, so the app's normal bookkeeping
  // runs and sees the window go; the test merely adds the early destroy.
  app_->set_window_event_handler([&](const std::string& label, desktop::WindowEvent& e)
                                     REQUIRES(kLoop) {
                                       on_window_event(*ctx_, label, e);
                                       // Destroying the window can raise further events for the
                                       // same label. The flag is set before destroy() so that
                                       // those do not destroy it a second time.
                                       if (label == "vorna-gone" && !gone) {
                                         gone = true;
                                         (void)app_->destroy(label);
                                       }
                                     });
  auto answer = call("main", "open_window", chart("vorna-gone"));
  // The page still gets a success: the window was built, and its going away at once is not an
  // error of open_window.
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(app_->has_window("vorna-gone"));
  EXPECT_TRUE(remembered().empty());
  EXPECT_TRUE(in_file().empty());
}

TEST_F(WindowsTest, DiscordReturnWhileQuittingIsStillNotRemembered) {
  start();
  main_loads_and_is_ready();
  json args = chart("vorna-discord");
  args["url"] = "/app/discord/start";
  ASSERT_TRUE(call("main", "open_window", args));
  // before_update puts the app into the state in which closed windows keep their entries. The
  // Discord window has to be forgotten all the same, or the next start would reopen a finished
  // sign-in.
  ASSERT_TRUE(call("main", "before_update"));
  // There is no `discord` parameter here, so the main page is sent an empty string; it still
  // learns that the sign-in has ended.
  ASSERT_TRUE(app_->page_loaded("vorna-discord", "app://localhost/app/discord"));
  app_->settle();
  ASSERT_EQ(count_events(*app_, "main", "discord-return"), 1);
  EXPECT_EQ(app_->page_events("main").back().payload(), json(""));
  EXPECT_FALSE(app_->has_window("vorna-discord"));
  EXPECT_TRUE(remembered().empty());
}

// Closing forgets, unless the app is quitting or updating: before_update, close, update_failed,
// close.
TEST_F(WindowsTest, ClosingForgetsUnlessQuitting) {
  start();
  for (const char* label : {"vorna-a", "vorna-b", "vorna-c"})
    ASSERT_TRUE(call("main", "open_window", chart(label)));
  // Read from the file rather than from memory, because the file is what the next start restores
  // from.
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& w : in_file()) out.push_back(w.label);
    return out;
  };
  ASSERT_TRUE(call("main", "before_update"));
  ASSERT_TRUE(app_->user_close("vorna-a"));
  EXPECT_EQ(labels(), (std::vector<std::string>{"vorna-a", "vorna-b", "vorna-c"}))
      << "closed while an update is under way: kept";
  // This takes back before_update: closing vorna-b now drops its entry, while vorna-a, closed a
  // moment earlier, stays listed.
  ASSERT_TRUE(call("main", "update_failed"));
  ASSERT_TRUE(app_->user_close("vorna-b"));
  EXPECT_EQ(labels(), (std::vector<std::string>{"vorna-a", "vorna-c"})) << "closed by hand";
  ASSERT_TRUE(call("main", "update_failed")) << "update_failed alone changes nothing";
  // The entry of vorna-a was kept, so opening it again must find that entry and not add another;
  // the final list is still a, c in the old order.
  ASSERT_TRUE(call("main", "open_window", chart("vorna-a")));
  ASSERT_TRUE(app_->page_loaded("vorna-c", "app://localhost/app/solo"));
  app_->tray_menu("quit");
  // The list is read after the exit has finished. By then quitting has destroyed both windows, and
  // a forgotten entry would show.
  ASSERT_EQ(app_->wait_for_exit(5s), 0);
  EXPECT_EQ(labels(), (std::vector<std::string>{"vorna-a", "vorna-c"})) << "destroyed by quitting";
}

TEST_F(WindowsTest, RevealRestoresOnlyGoodEntries) {
  write_prefs(R"({"windows":[
    {"label":"vorna-solo","url":"app://localhost/app/solo","title":"","min_w":0,"min_h":0},
    {"label":"vorna-small","url":"app://localhost/app/x","title":"Small","min_w":100,"min_h":100},
    {"label":"vorna-big","url":"app://localhost/app/big","title":"Big","min_w":1400,"min_h":900},
    {"label":"vorna-plain","url":"app://localhost/app/","title":"Plain"},
    {"label":"vorna-away","url":"https://evil.example/app/","title":"Away"},
    {"label":"vorna-relative","url":"/app/solo","title":"Relative"},
    {"label":"setup","url":"app://localhost/app/","title":"Setup"},
    {"label":"main","url":"app://localhost/app/solo","title":"Main"},
    {"label":"vorna-refused","url":"app://localhost/app/","title":"Refused"},
    {"label":"vorna bad","url":"app://localhost/app/","title":"Bad"},
    {"label":"vorna-last","url":"app://localhost/app/solo","title":"Last"}]})");
  start();
  // Taken after start() and before the reveal, so the comparison at the end covers the restore
  // alone.
  auto before = file_on_disk();
  // The failure applies to each attempt, so a retry cannot succeed. The entry stands before
  // "vorna-last" in the list, which shows that one failed window does not stop the ones after it.
  app_->fail_always("create_window", "vorna-refused", "no room for it");
  reveal();
  // The restore runs on after the reveal. It has to be finished before the checks below, since a
  // window that is merely late would pass for one that was refused.
  drain_threads();
  const struct {
    const char* label;
    const char* title;
    LogicalSize min;
    PhysicalSize inner;
  } restored[] = {
      {"vorna-solo", "VORNA", {320, 200}, {1280, 800}},
      {"vorna-small", "Small", {320, 200}, {1280, 800}},
      {"vorna-big", "Big", {1400, 900}, {1400, 900}},
      {"vorna-plain", "Plain", {1300, 880}, {1300, 880}},
      {"vorna-last", "Last", {320, 200}, {1280, 800}},  // after one that could not be built
  };
  for (const auto& r : restored) {
    SCOPED_TRACE(r.label);
    auto w = app_->window(r.label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, r.title);
    EXPECT_EQ(w->min_inner_size, r.min);
    EXPECT_EQ(w->inner_size, r.inner);
    // The record has no field for the frame, so restored windows come back frameless whatever they
    // were opened with.
    EXPECT_FALSE(w->options.decorations);
    EXPECT_TRUE(w->visible);
  }
  // These fail for different reasons: another host, an address that is not absolute, two labels
  // outside the rule, and a window that could not be built. "main" is checked apart, because that
  // window exists anyway.
  for (const char* label : {"vorna-away", "vorna-relative", "setup", "vorna bad", "vorna-refused"})
    EXPECT_FALSE(app_->has_window(label)) << label;
  EXPECT_EQ(app_->window("main")->options.url, "app://localhost/app/") << "main is not rebuilt";
  // Entries that were passed over or failed stay in the file as they were; restoring reads the
  // list and does not tidy it.
  EXPECT_EQ(file_on_disk(), before) << "the restore changes nothing in the list";
}

// An opened window is one of the app's own: minimised, its web view is told it is hidden; closing
// the main window takes it to the tray too, and the tray brings it back, still remembered.
TEST_F(WindowsTest, AnOpenedWindowFollowsMinimiseAndTheTray) {
  start();
  reveal();
  ASSERT_TRUE(call("main", "open_window", chart()));
  app_->settle();
  // Looks the window up afresh on each call, so that eventually() sees the changes instead of
  // testing one old copy again and again.
  auto chart_window = [&] { return app_->window("vorna-chart").value(); };
  ASSERT_TRUE(app_->user_minimize("vorna-chart"));
  EXPECT_TRUE(eventually(*app_, [&] { return !chart_window().webview_visible; }));
  ASSERT_TRUE(app_->user_restore("vorna-chart"));
  EXPECT_TRUE(eventually(*app_, [&] { return chart_window().webview_visible; }));
  ASSERT_TRUE(app_->user_close("main"));
  EXPECT_FALSE(chart_window().visible);
  EXPECT_FALSE(chart_window().webview_visible);
  ASSERT_TRUE(app_->tray_activate());
  EXPECT_TRUE(
      eventually(*app_, [&] { return chart_window().visible && chart_window().webview_visible; }));
  EXPECT_EQ(remembered().size(), 1u) << "hidden, not destroyed";
}

// A WebDriver session's own window ("vorna-webdriver-<n>", made by the desktop layer, not by
// open_window) may call commands, but it is the driver's: its page is not remembered, it stays
// where the driver has it when the main window goes to the tray, its place is not kept, and it
// does not come back at the next start. A page cannot take its name with open_window.
TEST_F(WindowsTest, AnAutomationWindowIsNotASecondaryWindow) {
  const std::string driver = config::automation_label(1);
  start();
  reveal();
  drain_threads();
  // Created straight on the desktop, as the driver's window would be, without open_window and its
  // label check or its record.
  desktop::WindowOptions o;
  o.label = driver;
  o.url = "app://localhost/app/solo";
  ASSERT_TRUE(app_->create_window(o));
  ASSERT_TRUE(app_->page_loaded(driver, "app://localhost/app/solo"));
  // The label passes the general label rule, and this answered command shows it. The same kind of
  // label is then refused to open_window, so being allowed to call commands and being a secondary
  // window are separate questions.
  auto link = call(driver, "take_link");
  EXPECT_TRUE(link) << link.error();
  EXPECT_TRUE(remembered().empty()) << "the driver's window is not remembered";
  EXPECT_TRUE(in_file().empty());
  EXPECT_EQ(error_of(call("main", "open_window", chart(config::automation_label(2)))),
            "not a label of ours");
  ASSERT_TRUE(app_->user_close("main"));
  EXPECT_TRUE(app_->window(driver)->visible) << "not taken along into the tray";
  ASSERT_TRUE(app_->tray_activate());
  app_->tray_menu("quit");
  ASSERT_EQ(app_->wait_for_exit(5s), 0);
  auto states = desktop::parse_window_states(
      fs::read_file(fs::join(config_dir(), ".window-state.json")).value_or(""));
  // The main window's place proves that the file was written and read; without it, the driver's
  // absence would mean nothing.
  EXPECT_TRUE(states.contains("main"));
  EXPECT_FALSE(states.contains(driver)) << "its place is not kept";

  // A list that names it anyway (written before this rule) does not bring it back.
  restart_app();
  // The ordinary entry next to the driver's serves as a control: when vorna-solo comes back, the
  // restore did run, and the driver's window is missing because of its label.
  write_prefs(R"({"windows":[
    {"label":"vorna-webdriver-1","url":"app://localhost/app/solo","title":"","min_w":0,"min_h":0},
    {"label":"vorna-solo","url":"app://localhost/app/solo","title":"","min_w":0,"min_h":0}]})");
  start();
  reveal();
  drain_threads();
  EXPECT_TRUE(app_->has_window("vorna-solo"));
  EXPECT_FALSE(app_->has_window(driver));
}

TEST_F(WindowsTest, NoRestoreWhenTurnedOffButTheListStaysCurrent) {
  write_prefs(
      R"({"prefs":{"restoreWindows":false},"windows":[{"label":"vorna-solo","url":"app://localhost/app/solo"}]})");
  start();
  reveal();
  drain_threads();
  EXPECT_FALSE(app_->has_window("vorna-solo"));
  ASSERT_TRUE(call("main", "open_window", chart()));
  // The old entry, which has no window in this run, is kept beside the new one, so turning the
  // restore on again later would still find it.
  EXPECT_EQ(remembered().size(), 2u);
}

// Quit with two secondary windows, start again: both come back where they were, at their last
// addresses; one saved on a monitor that is gone comes back centred on the primary one.
TEST_F(WindowsTest, QuitAndStartAgainBringsTheWindowsBack) {
  // The second pair of position and size is the work area, here 40 pixels shorter than the screen.
  // Positions count across the whole desktop, so the right-hand monitor begins at x = 1920.
  const desktop::Monitor left{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  const desktop::Monitor right{"right", {1920, 0}, {1920, 1080}, {1920, 0}, {1920, 1040}, 1.0};
  app_->set_monitors({left, right});
  start();
  reveal();
  ASSERT_TRUE(call("main", "open_window", chart("vorna-one")));
  ASSERT_TRUE(call("main", "open_window", chart("vorna-two")));
  ASSERT_TRUE(app_->page_loaded("vorna-one", "app://localhost/app/solo?chart=1"));
  ASSERT_TRUE(app_->page_loaded("vorna-two", "app://localhost/app/solo?chart=2"));
  ASSERT_TRUE(app_->move_window("vorna-one", {100, 120}));
  // x = 2100 lies 180 pixels into the right-hand monitor, so this place is lost once that monitor
  // is gone, while vorna-one at x = 100 is not affected.
  ASSERT_TRUE(app_->move_window("vorna-two", {2100, 150}));  // on the right-hand monitor
  app_->tray_menu("quit");
  ASSERT_EQ(app_->wait_for_exit(5s), 0);

  restart_app();
  // The layout is set again before start(), because the saved places are judged against the
  // monitors present when the windows are built.
  app_->set_monitors({left, right});
  start();
  reveal();
  drain_threads();
  for (const auto& [label, pos, url] :
       {std::tuple{"vorna-one", PhysicalPosition{100, 120}, "app://localhost/app/solo?chart=1"},
        std::tuple{"vorna-two", PhysicalPosition{2100, 150}, "app://localhost/app/solo?chart=2"}}) {
    SCOPED_TRACE(label);
    auto w = app_->window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->outer_position, pos);
    EXPECT_EQ(w->url, url);
  }
  // The second quit changes nothing by hand: the places have to survive being restored and saved
  // once more before the third start uses them.
  app_->tray_menu("quit");
  ASSERT_EQ(app_->wait_for_exit(5s), 0);

  restart_app();
  app_->set_monitors({left});  // the right-hand monitor is gone
  start();
  reveal();
  drain_threads();
  auto two = app_->window("vorna-two");
  ASSERT_TRUE(two);
  // Not the 900 x 600 it was opened with: when the saved place cannot be used, the size comes from
  // the minimum of 480 x 320, and restore_size starts from 1280 x 800.
  EXPECT_EQ(two->inner_size, (PhysicalSize{1280, 800})) << "the fall-back size";
  // This works out to (320, 120). The height used is the work area's 1040; with the full 1080 the
  // window would sit at y = 140.
  EXPECT_EQ(two->outer_position, (PhysicalPosition{(1920 - 1280) / 2, (1040 - 800) / 2}))
      << "centred on the primary monitor's work area";
  EXPECT_EQ(app_->window("vorna-one")->outer_position, (PhysicalPosition{100, 120}));
}

// The primary monitor is not the one at the screen's origin, and the monitor a window was saved on
// is gone: the window comes back on the primary monitor. Nothing is left to the desktop's own
// placement of a new window, which puts it on the monitor at the origin.
TEST_F(WindowsTest, AWindowFromAMonitorThatIsGoneComesBackOnThePrimary) {
  const desktop::Monitor left{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  const desktop::Monitor middle{"middle", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 1.0};
  const desktop::Monitor right{"right", {4480, 0}, {1920, 1080}, {4480, 0}, {1920, 1040}, 1.0};
  // The second argument is the index of the primary monitor, so 1 means "middle". The three stand
  // side by side: 1920 + 2560 = 4480 is where the right-hand one begins.
  app_->set_monitors({left, middle, right}, 1);
  start();
  reveal();
  ASSERT_TRUE(call("main", "open_window", chart("vorna-one")));
  ASSERT_TRUE(app_->page_loaded("vorna-one", "app://localhost/app/solo"));
  ASSERT_TRUE(app_->move_window("vorna-one", {4600, 100}));  // on the right-hand monitor
  // The main window is moved to the lost monitor as well, since it has to follow the same rule as
  // the restored ones.
  ASSERT_TRUE(app_->move_window("main", {4500, 50}));
  app_->tray_menu("quit");
  ASSERT_EQ(app_->wait_for_exit(5s), 0);

  restart_app();
  app_->set_monitors({left, middle}, 1);  // the right-hand monitor is gone
  start();
  reveal();
  drain_threads();
  for (const char* label : {"vorna-one", "main"}) {
    SCOPED_TRACE(label);
    auto w = app_->window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->monitor, "middle");
    // Checking the monitor alone would not be enough: the position must be among the options at
    // creation, which shows that the app chose it.
    ASSERT_TRUE(w->options.position) << "placed by the app, not by the desktop";
    EXPECT_EQ(app_->current_monitor(label).value(), middle);
  }
  auto one = app_->window("vorna-one");
  EXPECT_EQ(one->inner_size, (PhysicalSize{1280, 800}));
  // The work area's own origin has to be added: 1920 + 640 = 2560 and 300. Leaving out the 1920
  // would put the window on the left monitor.
  EXPECT_EQ(one->outer_position, (PhysicalPosition{1920 + (2560 - 1280) / 2, (1400 - 800) / 2}))
      << "centred on the primary monitor's work area";
}

TEST_F(WindowsTest, RelaunchQuitsKeepingTheWindowsAndAsksForANewStart) {
  start();
  reveal();
  ASSERT_TRUE(call("main", "open_window", chart()));
  bool cleaned = false;
  ctx_->tv_exit_cleanup = [&] { cleaned = true; };
  // invoke() and not call(), as no answer is expected while the app lives; the pending answer is
  // looked at after the exit.
  auto answer = app_->invoke("main", "relaunch", json::object());
  EXPECT_EQ(app_->wait_for_exit(5s), 0);
  EXPECT_EQ(error_of(answer.wait(1s)), "the application ended before command relaunch answered")
      << "the process ends instead of answering";
  // The exit code is 0 just as after a plain quit, so this flag is what tells a relaunch from an
  // ordinary end.
  EXPECT_TRUE(ctx_->relaunch);
  EXPECT_TRUE(ctx_->shell->quitting);
  EXPECT_TRUE(cleaned) << "the exit clean-up ran";
  // `quitting` is set before the windows are destroyed, so their entries are kept; otherwise the
  // relaunched app would start with an empty list.
  EXPECT_EQ(in_file().size(), 1u) << "the window comes back after the relaunch";
  EXPECT_TRUE(app_->protocol_errors().empty());
}

}  // namespace
