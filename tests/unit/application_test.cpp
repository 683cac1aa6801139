// Application mode's lifetime on the in-memory desktop: a start-up that throws fails the start, a
// damaged window-state file does not stop the start, a second start reveals, and quitting while
// commands run ends every one of them before anything they use goes (run under ASan in the test
// command, where a use after free fails the test).
#include "shell/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/file.h"
#include "config/config.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "shell/app_windows.h"
#include "shell/entry.h"
#include "shell/prefs.h"
#include "support/fake_system.h"
#include "support/support.h"
#include "system/system.h"
#include "tv/link.h"

using namespace vorna;
using namespace vorna::shell;
using namespace std::chrono_literals;
using desktop::MemoryApp;
using nlohmann::json;

namespace {

// TradingView installed under `dir`/local: it starts, but never opens its port, so a launch
// waits its whole time.
std::unique_ptr<support::RecordingSystem> silent_tradingview(const std::filesystem::path& dir) {
  auto system = std::make_unique<support::RecordingSystem>();
  system->install_tradingview((dir / "local").string());
  return system;
}

// A deep-link registrar whose start-up step throws, as a broken component would.
class ThrowingDeepLinks final : public desktop::DeepLinkRegistrar {
 public:
  Status register_schemes() override { return ok(); }
  Result<std::vector<std::string>> current_links() override {
    throw std::runtime_error("no links today");
  }
  void handle_second_start(const std::vector<std::string>&) override {}
};

// Fixture that owns the in-memory desktop and the parts an Application is built from. A test may
// put files in place first, then calls make() and start() and drives the desktop as a user, a page
// or a second process would.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("application");
    dir_ = tmp_->path();
    // Both variables are set before config_dir() is called below, so that folders looked up
    // through them lie in this test's temporary directory and not in the user's own.
    setenv("APPDATA", dir_.c_str(), 1);
    setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    app_ = std::make_unique<MemoryApp>(
        desktop::MemoryAppOptions{.window_state_path = fs::join(config_dir(), ".window-state.json"),
                                  .window_state_kept = config::keeps_window_state});
    deep_links_ =
        std::make_unique<desktop::MemoryDeepLinks>(*app_, std::vector<std::string>{"/opt/vorna"});
  }

  void TearDown() override {
    // The application goes first because it was given references to the desktop and the registrar.
    // The registrar follows, then the desktop it was built on. The temporary folder goes last,
    // since the environment pointed the others there.
    application_.reset();
    app_->stop();
    deep_links_.reset();
    app_.reset();
    // The environment belongs to the whole process: left set, these would point later tests at a
    // folder that is gone.
    unsetenv("APPDATA");
    unsetenv("LOCALAPPDATA");
    tmp_.reset();
  }

  // Makes the application but does not start it. A null `links` means the fixture's own registrar,
  // while a null `system` is passed on as it is. args[0] is the program's path, as in main().
  Application& make(desktop::DeepLinkRegistrar* links = nullptr, system::System* system = nullptr,
                    std::size_t threads = 4, std::vector<std::string> args = {"/opt/vorna"}) {
    application_ = std::make_unique<Application>(
        Application::Parts{*app_, RealClock::instance(), std::move(args), autostart_,
                           links ? *links : *deep_links_, "PNG", system, threads});
    return *application_;
  }

  // Starts and waits for the start-up hook to have run.
  void start(Application& application) {
    // An ASSERT in a helper leaves the helper and not the test, so after a failed settle() the
    // test still runs on with the failure recorded.
    application.start();
    ASSERT_TRUE(app_->settle());
  }

  std::optional<support::TempDir> tmp_;  // made again by each SetUp()
  std::filesystem::path dir_;
  std::unique_ptr<MemoryApp> app_;
  desktop::MemoryAutostart autostart_;
  std::unique_ptr<desktop::MemoryDeepLinks> deep_links_;
  std::unique_ptr<Application> application_;
};

TEST_F(ApplicationTest, AStartUpStepThatThrowsFailsTheStartAndEndsTheLoop) {
  ThrowingDeepLinks links;
  Application& application = make(&links);
  testing::internal::CaptureStderr();
  application.start();
  // Empty when ten seconds pass without an exit, which is why the ASSERT comes before *code is
  // read.
  auto code = app_->wait_for_exit(10s);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code.has_value()) << "the loop ends instead of leaving a half-started app";
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(application.failed());
  EXPECT_NE(err.find("error while running the VORNA desktop app: no links today"),
            std::string::npos)
      << err;
}

// The parameter is the whole text of the window-state file. Each text below is flawed in one way:
// a flag of the wrong type, an array for an object, a number that is negative or far too large, or
// text cut short.
class DamagedWindowState : public ApplicationTest,
                           public testing::WithParamInterface<const char*> {};

TEST_P(DamagedWindowState, StillStartsTheApp) {
  const char* text = GetParam();
  // An ofstream makes no folders and would fail without a word, so the folder has to be there
  // before the file is written.
  ASSERT_TRUE(fs::create_directories(config_dir()));
  std::ofstream(fs::join(config_dir(), ".window-state.json")) << text;
  Application& application = make();
  start(application);
  EXPECT_FALSE(application.failed());
  EXPECT_TRUE(app_->window("main").has_value());
  EXPECT_EQ(app_->trays().size(), 1u) << "the start went on to the tray";
  // The plain sizes in the damaged texts are 1400 by 880, so 1440 by 900 shows the window's
  // default: nothing was taken over from the file.
  EXPECT_EQ(app_->window("main")->inner_size, (desktop::PhysicalSize{1440, 900}))
      << "no state for main";
}

// Each of these once made the main window's creation throw or read nonsense.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedWindowState,
    testing::Values(R"({"main":{"x":10,"y":20,"width":1400,"height":880,"maximized":"yes"}})",
                    R"({"main":{"x":10,"y":20,"width":1400,"height":880,"fullscreen":1}})",
                    R"({"main":[10,20,1400,880]})",
                    R"({"main":{"x":1e308,"y":20,"width":1400,"height":880}})",
                    R"({"main":{"x":10,"y":20,"width":-1400,"height":880}})",
                    R"({"main":{"x":10,"y":20,"width":99999999999,"height":880}})",
                    R"({"main":{"x":10,"y":20,"wid)"));

// The link goes out as a `deep-link` event because page_loaded() ran first. A link that comes
// before that is parked, as a later test shows for the first start.
TEST_F(ApplicationTest, ASecondStartHandsItsLinkOnAndRevealsTheMainWindow) {
  Application& application = make();
  start(application);
  ASSERT_TRUE(app_->page_loaded("main", "app://localhost/app/"));
  // second_start() carries REQUIRES(kLoop), so the test posts it to the loop and settles before
  // looking at the result. The lambda holds a reference to a local, another reason to wait before
  // the test returns.
  app_->post([&]() REQUIRES(kLoop) {
    application.second_start({"/opt/vorna", "vorna://chart/BTC"});
  });
  ASSERT_TRUE(app_->settle());
  std::vector<json> delivered;
  // Other events may have reached the page as well, so they are sorted out by name. The comparison
  // then holds the count at one and shows that args[0] was not sent as a link.
  for (const auto& e : app_->page_events("main"))
    if (e.event == "deep-link") delivered.push_back(e.payload());
  EXPECT_EQ(delivered, std::vector<json>{json("vorna://chart/BTC")});
  EXPECT_TRUE(app_->window("main")->visible);
}

TEST_F(ApplicationTest, ASecondStartWithoutALinkOnlyReveals) {
  Application& application = make();
  start(application);
  ASSERT_TRUE(app_->page_loaded("main", "app://localhost/app/"));
  app_->post([&]() REQUIRES(kLoop) { application.second_start({"/opt/vorna"}); });
  ASSERT_TRUE(app_->settle());
  for (const auto& e : app_->page_events("main")) EXPECT_NE(e.event, "deep-link");
  EXPECT_FALSE(application.context().shell->has_pending_link());
  EXPECT_TRUE(app_->window("main")->visible);
}

// Before the page has loaded, the link the first start parked stays as it was.
TEST_F(ApplicationTest, ASecondStartWithoutALinkKeepsTheLinkTheFirstStartParked) {
  // The first start's own arguments carry the link here, and page_loaded() is not called, so the
  // link stays with the shell instead of going to the page.
  desktop::MemoryDeepLinks first_links(*app_, {"/opt/vorna", "vorna://first"});
  Application& parked = make(&first_links);
  start(parked);
  ASSERT_TRUE(parked.context().shell->has_pending_link());
  app_->post([&]() REQUIRES(kLoop) { parked.second_start({"/opt/vorna"}); });
  ASSERT_TRUE(app_->settle());
  for (const auto& e : app_->page_events("main")) EXPECT_NE(e.event, "deep-link");
  EXPECT_EQ(parked.context().shell->take_link(), "vorna://first");
  application_.reset();  // before the registrar it was given goes
}

TEST_F(ApplicationTest, ARevealBringsAMinimisedMainWindowBackWithTheFocus) {
  // The tray, a second start and a deep link all reveal; here a second start does.
  Application& application = make();
  start(application);
  ASSERT_TRUE(app_->page_loaded("main", "app://localhost/app/"));
  // This first reveal shows and focuses the window, which the ASSERT below confirms. Without that
  // state the later minimise and loss of focus would prove nothing.
  app_->post([&]() REQUIRES(kLoop) { application.second_start({"/opt/vorna"}); });
  ASSERT_TRUE(app_->settle());
  ASSERT_EQ(app_->focused_window(), "main");
  ASSERT_TRUE(app_->user_minimize("main"));
  ASSERT_TRUE(app_->focus_elsewhere());
  app_->post([&]() REQUIRES(kLoop) { application.second_start({"/opt/vorna"}); });
  ASSERT_TRUE(app_->settle());
  EXPECT_FALSE(app_->window("main")->minimized);
  EXPECT_EQ(app_->focused_window(), "main")
      << "the un-minimise finishes after the call; the focus follows it";
}

TEST_F(ApplicationTest, AClickOnANotificationBringsTheMainWindowToTheFront) {
  Application& application = make();
  start(application);
  ASSERT_TRUE(app_->page_loaded("main", "app://localhost/app/"));
  app_->post([&]() REQUIRES(kLoop) { application.second_start({"/opt/vorna"}); });
  ASSERT_TRUE(app_->settle());
  // Two notifications by two routes: the page asks for this one through the plugin's command and
  // it gets index 0, the next is sent by the application itself and gets index 1.
  auto sent = app_->invoke("main", "plugin:notification|notify",
                           json{{"options", {{"title", "Price alert"}, {"body", "BTC"}}}})
                  .wait();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(app_->notify("Export done", "levels.csv"));
  // Clicked later, with the app out of sight: the page's notification and the app's own alike.
  for (size_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    // The window is put out of sight anew in each round; otherwise the second click would pass on
    // what the first one did.
    ASSERT_TRUE(app_->user_minimize("main"));
    ASSERT_TRUE(app_->focus_elsewhere());
    ASSERT_TRUE(app_->click_notification(index));
    ASSERT_TRUE(app_->settle());
    EXPECT_FALSE(app_->window("main")->minimized);
    EXPECT_EQ(app_->focused_window(), "main");
  }
}

// The quit catches three commands in different places: a launch that is already waiting, a status
// queued behind it on the one worker, and a large upload. The order matters: the launch is sent
// first so that it holds the worker, and is known to be waiting before the quit begins.
TEST_F(ApplicationTest, QuitWhileCommandsRunEndsThemBeforeAnythingTheyUseGoes) {
  auto tradingview = silent_tradingview(dir_);
  // One blocking worker, so that the status queues behind the launch.
  Application& application = make(nullptr, tradingview.get(), 1);
  start(application);
  auto launch = app_->invoke("main", "tv_launch", {{"restart", false}});
  auto queued_status = app_->invoke("main", "tv_status");
  std::string media(64 << 20, 'x');
  auto upload = app_->invoke_raw("main", std::string("app://localhost"), "tv_skin_file", media,
                                 {{"x-id", "clip-1"}, {"x-mime", "video/mp4"}});
  // The upload's body is read a slice per turn of the loop; once the loop is idle its command runs.
  ASSERT_TRUE(app_->settle());
  // The launch starts TradingView from a worker, so its start is polled for up to 5 s. The answer
  // is not looked at, since the next line reads the count itself and reports it.
  support::eventually([&] { return tradingview->starts() != 0; }, 5s, 10ms);
  ASSERT_EQ(tradingview->starts(), 1u) << "the launch is waiting for TradingView's port";

  ASSERT_TRUE(app_->tray_menu("quit"));  // the quit sequence as the user starts it
  ASSERT_EQ(app_->wait_for_exit(10s), 0);
  application.shutdown();

  // A wait of 0 ms takes an answer that is already there. Once shutdown() has returned, none of
  // the three may still be open, and a longer wait would hide a late one.
  auto launched = launch.wait(0ms);
  ASSERT_FALSE(launched) << "the launch did not wait out its 25 s";
  EXPECT_EQ(launched.error(), "VORNA is quitting");
  auto status = queued_status.wait(0ms);
  ASSERT_FALSE(status) << "the queued status was answered, not dropped";
  EXPECT_EQ(status.error(), "VORNA is quitting");
  // An upload a worker had taken before the quit is carried to its end; one still queued behind
  // the quit (a busy machine starts workers late) is answered as the queued status is.
  auto uploaded = upload.wait(0ms);
  if (!uploaded) {
    EXPECT_EQ(uploaded.error(), "VORNA is quitting");
  }
  auto late = app_->invoke("main", "tv_status").wait(1s);
  EXPECT_FALSE(late) << "no command runs once the application has shut down";
  application_.reset();  // the context and the pools go only now
}

// relaunch ends this process's loop first; only once the application is taken down does the same
// executable start again, detached, with this process's arguments.
class Relaunch : public ApplicationTest, public testing::WithParamInterface<bool> {};

TEST_P(Relaunch, StartsTheSameExecutableAgainAfterTheLoop) {
  const bool refused = GetParam();
  auto tradingview = silent_tradingview(dir_);
  support::RecordingSystem& system = *tradingview;
  // refuse_starts() lets the relaunch get through its check and the quit and fails the start
  // itself. refuse_program(), used further down, stops it at the check, before anything is quit.
  if (refused) system.refuse_starts("No such file or directory (os error 2)");
  Application& application =
      make(nullptr, &system, 4, {"/opt/vorna", "--automation", "vorna://chart/BTC"});
  start(application);
  // std::nullopt means that no start failed, which covers both a relaunch nobody asked for and one
  // that worked. The count in system.starts() tells the two apart.
  EXPECT_EQ(application.relaunch_if_asked(), std::nullopt) << "not asked for";
  auto answer = app_->invoke("main", "relaunch");
  ASSERT_EQ(app_->wait_for_exit(5s), 0);
  EXPECT_EQ(support::error_of(answer.wait(1s)),
            "the application ended before command relaunch answered")
      << "the command itself never answers";
  EXPECT_EQ(system.starts(), 0u) << "nothing starts while the loop runs";
  application.shutdown();
  testing::internal::CaptureStderr();
  std::optional<std::string> failed = application.relaunch_if_asked();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.has_value(), refused);
  if (refused) {
    EXPECT_EQ(err, "relaunch failed: No such file or directory (os error 2)\n");
    EXPECT_EQ(failed,
              "VORNA has closed but could not start again. Start it from the Start Menu. "
              "Starting its program failed: No such file or directory (os error 2)")
        << "the text of the box the process entry shows";
    return;
  }
  EXPECT_EQ(system.starts(), 1u);
  auto [program, args] = system.last_start();
  // The program is the path of the running executable, not args[0]: `/opt/vorna` is dropped and
  // the two arguments after it are handed on in their order.
  EXPECT_EQ(program, running_exe_path());
  EXPECT_EQ(args, (std::vector<std::string>{"--automation", "vorna://chart/BTC"}));
}

INSTANTIATE_TEST_SUITE_P(Starts, Relaunch, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "TheStartFails" : "TheStartWorks");
});

// A relaunch checks that the new copy can start before this one quits. When it cannot, this copy
// keeps running with nothing quit, saved or left: the page is told the system's reason and a
// message box says it. When it can, the relaunch goes on as before.
struct RelaunchCheck {
  const char* name;
  std::string why;  // empty: the program can start
};

class RelaunchWhoseNewCopy : public ApplicationTest,
                             public testing::WithParamInterface<RelaunchCheck> {};

// Runs both ways, whatever its name says: with an empty `why` the first branch expects the full
// relaunch and returns, and the rest of the body is for a program that cannot start.
TEST_P(RelaunchWhoseNewCopy, CannotStartKeepsThisCopyRunning) {
  const RelaunchCheck& c = GetParam();
  support::RecordingSystem system;
  if (!c.why.empty()) system.refuse_program(running_exe_path(), c.why);
  Application& application = make(nullptr, &system, 4, {"/opt/vorna", "--autostart"});
  start(application);
  bool left_tradingview = false;
  application.context().tv_exit_cleanup = [&] { left_tradingview = true; };
  // Drops what the start has left in the journal, so that the later comparison can demand that the
  // message box be the sole entry.
  app_->clear_journal();
  auto answer = app_->invoke("main", "relaunch");
  if (c.why.empty()) {
    ASSERT_EQ(app_->wait_for_exit(5s), 0);
    EXPECT_EQ(system.checks(), 1u);
    EXPECT_TRUE(app_->message_boxes().empty());
    application.shutdown();
    EXPECT_EQ(application.relaunch_if_asked(), std::nullopt);
    EXPECT_EQ(system.last_start(), (system::CommandLine{running_exe_path(), {"--autostart"}}));
    return;
  }
  EXPECT_EQ(support::error_of(answer.wait(5s)), "cannot start VORNA again: " + c.why);
  EXPECT_EQ(system.checks(), 1u);
  EXPECT_EQ(app_->message_boxes(),
            (std::vector<desktop::MessageBoxRecord>{
                {"VORNA", "VORNA cannot restart and keeps running. Starting its program failed: " +
                              c.why}}));
  // The answer has come, but a quit could still be waiting on the loop. Letting the loop settle
  // first makes the checks below mean that none is on its way.
  ASSERT_TRUE(app_->settle());
  EXPECT_EQ(app_->exit_code(), std::nullopt) << "this copy keeps running";
  EXPECT_FALSE(application.context().shell->quitting);
  EXPECT_FALSE(application.context().relaunch);
  EXPECT_FALSE(left_tradingview);
  EXPECT_EQ(app_->journal(), (std::vector<std::string>{"message_box VORNA"}))
      << "nothing saved, closed or hidden";
  EXPECT_TRUE(app_->invoke("main", "take_link").wait(5s)) << "commands are still served";
  application.shutdown();
  EXPECT_EQ(application.relaunch_if_asked(), std::nullopt);
  EXPECT_EQ(system.starts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Programs, RelaunchWhoseNewCopy,
                         testing::ValuesIn(std::vector<RelaunchCheck>{
                             {"the program is gone", "No such file or directory (os error 2)"},
                             {"the program may not run", "Permission denied (os error 13)"},
                             {"the program can start", ""}}),
                         [](const auto& info) { return support::case_name(info.param.name); });

TEST_F(ApplicationTest, CommandsArriveAfterShutdownAreAnsweredAtOnce) {
  auto tradingview = silent_tradingview(dir_);
  Application& application = make(nullptr, tradingview.get());
  start(application);
  application.shutdown();
  std::optional<Result<nlohmann::ordered_json>> answer;
  desktop::Invocation call;
  call.command = "tv_status";
  call.window_label = "main";
  call.args = std::make_shared<const json>(json::object());
  // Calls the dispatcher directly, past the desktop's routing, on the test's own thread. Nothing
  // waits between this call and the check, so a reply from a later turn of the loop would come too
  // late.
  application.commands().dispatch(application.context(), call,
                                  [&](Result<nlohmann::ordered_json> r) { answer = std::move(r); });
  ASSERT_TRUE(answer.has_value()) << "answered before dispatch returned";
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "VORNA is quitting");
}

TEST_F(ApplicationTest, UnknownNamesAndArgumentErrorsReadOneWay) {
  Application& application = make();
  start(application);
  // A name that sounds real and one that does not get the same words. For set_theme, the empty
  // object and the number 7 separate a missing argument from one of the wrong type; both messages
  // name the argument and the command.
  const struct {
    const char* command;
    json args;
    const char* answer;
  } cases[] = {
      {"setup_state", json::object(), "command setup_state not found"},
      {"no_such_thing", json::object(), "command no_such_thing not found"},
      {"set_theme", json::object(),
       "invalid args `theme` for command `set_theme`: missing required key `theme`"},
      {"set_theme",
       {{"theme", 7}},
       "invalid args `theme` for command `set_theme`: invalid type: the integer 7, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = app_->invoke("main", c.command, c.args).wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.answer);
  }
}

// wait_text() gives the answer as text. A plain nlohmann::json sorts its members by name and would
// give port, state, user, version; seeing state first shows that the order chosen by the command
// survived the trip.
TEST_F(ApplicationTest, AnswersKeepTheirMemberOrderOnTheWire) {
  auto tradingview = silent_tradingview(dir_);
  Application& application = make(nullptr, tradingview.get());
  start(application);
  auto text = app_->invoke("main", "tv_status").wait_text();
  ASSERT_TRUE(text) << text.error();
  auto parsed = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "version", "user", "port"})) << *text;
  auto splash = app_->invoke("splash", "splash_init").wait_text();
  ASSERT_TRUE(splash);
  EXPECT_EQ(*splash, R"({"theme":"","show":true})");
}

TEST(Dispatcher, ACommandThatThrowsAnswersAnErrorAndTheAppLivesOn) {
  MemoryApp app;
  desktop::MemoryAutostart autostart;
  desktop::MemoryDeepLinks links(app);
  // One thread in each pool. tv_charts runs on the same async worker on which tv_status has just
  // thrown, so its answer shows that the worker outlived the exception.
  TaskPool async("async", 1), blocking("blocking", 1);
  Context ctx{app, RealClock::instance(), {"/opt/vorna"}, autostart, links, async, blocking, ""};
  // Names the main window may call, with handlers that throw.
  Dispatcher d;
  d.add("take_link",
        {RunsOn::Loop, [](Context&, const desktop::Invocation&) -> Result<nlohmann::ordered_json> {
           throw std::runtime_error("kaput");
         }});
  // An int is not a std::exception and has no what(), so the answer can only speak of an unknown
  // exception, where take_link's carries the text kaput.
  d.add("tv_status",
        {RunsOn::Async,
         [](Context&, const desktop::Invocation&) -> Result<nlohmann::ordered_json> { throw 42; }});
  d.add("tv_charts",
        {RunsOn::Async, [](Context&, const desktop::Invocation&) -> Result<nlohmann::ordered_json> {
           return nlohmann::ordered_json("still here");
         }});
  app.set_command_handler(
      [&](const desktop::Invocation& call, desktop::Reply reply) { d.dispatch(ctx, call, reply); });
  app.set_command_names(d.names());
  ASSERT_TRUE(app.create_window({.label = "main", .url = "app://localhost/app/"}));
  const struct {
    const char* command;
    Result<json> answer;
  } cases[] = {
      {"take_link", fail("command take_link failed: kaput")},
      {"tv_status", fail("command tv_status failed: an unknown exception")},
      {"tv_charts", json("still here")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = app.invoke("main", c.command).wait();
    EXPECT_EQ(answer, c.answer) << (answer ? answer->dump() : answer.error());
  }
}

}  // namespace
