// The in-memory desktop: the behaviour the application leans on, as a real window system has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/accelerator.h"
#include "desktop/memory/memory_app.h"
#include "desktop/memory/registrars.h"
#include "desktop/protocol.h"
#include "desktop/window_state.h"
#include "support/support.h"

using namespace vorna;
using namespace vorna::desktop;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The defaults sit on the app's own origin, so the page counts as local and its calls can pass the
// origin check. The size is logical: at scale 1.0 it is 800x600 pixels, at 1.5 it becomes
// 1200x900. With decorations off the outer and inner rectangles coincide, which keeps the
// arithmetic in the geometry tests simple.
WindowOptions window_options(const std::string& label, bool decorations = true) {
  WindowOptions o;
  o.label = label;
  o.url = "app://localhost/app/";
  o.inner_size = {800, 600};
  o.decorations = decorations;
  return o;
}

// The text has to be a valid accelerator, since the parse result is unwrapped without a check.
Shortcut shortcut(const char* text) { return parse_accelerator(text).value(); }

// Drops the value and keeps the success or the error text, so that queries such as outer_position
// can stand beside plain operations in one table of functions returning Status.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return ok();
}

// One recorded window event. Equality compares focused for each kind, not just for Focused, so an
// expected value of another kind matches only while the event carried false there, which is the
// default.
struct Seen {
  std::string label;
  WindowEventKind kind;
  bool focused = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets gtest print a readable list when two event vectors differ. The names are indexed by the
// numeric value of the kind, so this array must keep the order and the length of WindowEventKind;
// a new kind needs its name here too.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  static const char* kNames[] = {"CloseRequested", "Destroyed",      "Resized",
                                 "Moved",          "Focused",        "ScaleFactorChanged",
                                 "ThemeChanged",   "WebProcessEnded"};
  os << s.label << " " << kNames[static_cast<int>(s.kind)];
  if (s.kind == WindowEventKind::Focused) os << (s.focused ? " gained" : " lost");
  return os;
}

// These three build expected values, so that an expected sequence reads like the order in which
// the window manager reports it.
Seen gained(const std::string& label) { return {label, WindowEventKind::Focused, true}; }
Seen lost(const std::string& label) { return {label, WindowEventKind::Focused, false}; }
Seen resized(const std::string& label) { return {label, WindowEventKind::Resized}; }

// Records the window events the application would see.
class EventLog {
 public:
  // The handler holds a pointer to this log, so the log must outlive the app's loop. Attaching it
  // before the first window is created is what gets that window's earliest events recorded.
  void attach(MemoryApp& app) {
    app.set_window_event_handler([this](const std::string& label, WindowEvent& e) {
      // The handler runs on the loop thread while take() and prevent_close() are called from the
      // test thread; the mutex covers both the list and the flag.
      std::lock_guard lock(mu_);
      seen_.push_back({label, e.kind, e.focused});
      // The answer travels back through the event itself: the app reads prevent_close once the
      // handler has returned. Other kinds are left untouched.
      if (e.kind == WindowEventKind::CloseRequested) e.prevent_close = prevent_close_;
    });
  }
  // The events since the last take, optionally only of some kinds.
  std::vector<Seen> take(std::set<WindowEventKind> kinds = {}) {
    // The filter chooses what is returned, not what is removed: events of other kinds are
    // discarded as well, so a second take() cannot bring them back. An empty set means no filter.
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (kinds.empty() || kinds.count(s.kind)) out.push_back(s);
    seen_.clear();
    return out;
  }
  // Applies to CloseRequested events delivered from now on and stays in force until it is set
  // again.
  void prevent_close(bool prevent) {
    std::lock_guard lock(mu_);
    prevent_close_ = prevent;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  bool prevent_close_ = false;
};

// Gives each test its own app with the log already attached. A test that sets its own window-event
// handler replaces the log's, and nothing is recorded from then on.
class MemoryAppTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.attach(app_); }

  EventLog log_;
  MemoryApp app_;  // last: it stops before the log goes
};

// ---- the loop --------------------------------------------------------------------------------

TEST(MemoryAppLoop, HandlersAndCallbacksRunOnTheLoopThread) {
  // Guards the list that the handlers fill from the loop thread. It is declared before the app,
  // like the list itself, so both still exist while the app shuts down.
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> where;
  // Stores the name of the handler together with the thread it ran on; the names must match those
  // looked up at the end of the test.
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    where.emplace_back(what, std::this_thread::get_id());
  };
  MemoryApp app_;  // after what its handlers capture
  app_.set_command_handler([&](const Invocation&, Reply reply) {
    note("command");
    // On the loop thread a call acts at once; queued behind this handler it could never finish.
    Status created = app_.create_window(window_options("vorna-inner"));
    // Both facts are taken inside the handler: created says that the nested call succeeded, seen
    // that the new window is already known before the handler returns, not merely queued.
    reply(json{{"created", created.has_value()}, {"seen", app_.has_window("vorna-inner")}});
  });
  app_.set_page_load_handler([&](const std::string&, const std::string&) { note("page load"); });
  app_.set_window_event_handler([&](const std::string&, WindowEvent&) { note("window event"); });
  app_.listen("ping", [&](const json&) { note("listener"); });
  // The tray and the shortcut are set up with handlers that only note their thread. The id "open"
  // is the one chosen through tray_menu further down.
  TrayOptions tray;
  tray.id = "main";
  tray.menu = {{"open", "Open"}};
  tray.on_click = [&](const TrayClick&) { note("tray click"); };
  tray.on_menu = [&](const std::string&) { note("tray menu"); };
  ASSERT_TRUE(app_.create_tray(tray));
  ASSERT_TRUE(app_.register_shortcut(shortcut("Ctrl+Shift+H"),
                                     [&](const Shortcut&, ShortcutState) { note("shortcut"); }));
  ASSERT_TRUE(app_.create_window(window_options("main")));

  // Waiting here blocks the test thread, not the loop, so the handler is free to run. A nested
  // create_window that queued itself behind its own handler would show up as a failure of this
  // call.
  auto answer = app_.invoke("main", "take_link").wait();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"created", true}, {"seen", true}}));
  ASSERT_TRUE(app_.page_loaded("main", "app://localhost/app/"));
  ASSERT_TRUE(app_.page_emit("main", "ping", nullptr));
  ASSERT_TRUE(app_.tray_activate());
  ASSERT_TRUE(app_.tray_menu("open"));
  ASSERT_TRUE(app_.press_shortcut(shortcut("Ctrl+Shift+H")));
  // Lets the loop finish what the calls above have queued, so that the list is complete before it
  // is read without the lock.
  ASSERT_TRUE(app_.settle());

  // The loop's thread id is learned from a task that runs on it; get() waits until that task has
  // run.
  std::promise<std::thread::id> loop_id;
  app_.post([&] { loop_id.set_value(std::this_thread::get_id()); });
  std::thread::id loop = loop_id.get_future().get();
  EXPECT_NE(loop, std::this_thread::get_id());
  EXPECT_FALSE(app_.on_loop_thread());
  for (const char* what : {"command", "page load", "window event", "listener", "tray click",
                           "tray menu", "shortcut"}) {
    SCOPED_TRACE(what);
    auto it =
        std::find_if(where.begin(), where.end(), [&](const auto& w) { return w.first == what; });
    // Has to be an ASSERT: the next line dereferences the iterator, which would be the end of the
    // list if a handler never ran.
    ASSERT_NE(it, where.end());
    EXPECT_EQ(it->second, loop);
  }
}

// The posted task occupies the loop, so a call from another thread cannot be served and gives up
// after call_timeout, here 200 ms. Giving up does not withdraw the call: it stays queued and takes
// effect once the loop is free.
TEST(MemoryAppLoop, AnOffThreadCallFailsWhenTheLoopDoesNotAnswer) {
  MemoryApp app({.call_timeout = 200ms});
  std::promise<void> release;
  // A shared_future can be copied, so the posted callback owns a copy of its own and does not
  // refer to a local of the test.
  std::shared_future<void> released = release.get_future().share();
  app.post([released] { released.wait(); });

  auto blocked = app.create_window(window_options("main"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "the event loop did not answer");

  // Must come before settle(), which needs the loop to move again.
  release.set_value();
  ASSERT_TRUE(app.settle());
  // The late call still ran, as it does on a real loop that was only slow.
  EXPECT_TRUE(app.is_visible("main").value_or(false));
}

// Follows one exit asked from within a command handler: the handler runs to its end and its answer
// still arrives, then the state is saved, the windows are destroyed and the loop ends with the
// given code.
TEST(MemoryAppLoop, ExitSavesTheStateDestroysEveryWindowAndEndsTheLoop) {
  support::TempDir dir("memory");
  const std::string path = (dir / ".window-state.json").string();
  MemoryApp app({.window_state_path = path});
  std::mutex mu;
  std::vector<std::string> destroyed;
  app.set_window_event_handler([&](const std::string& label, WindowEvent& e) {
    std::lock_guard lock(mu);
    if (e.kind == WindowEventKind::Destroyed) destroyed.push_back(label);
  });
  std::atomic<bool> late_task_ran{false};
  app.set_command_handler([&](const Invocation&, Reply reply) {
    // The exit does not cut the handler short: the two statements after it still run. The task
    // posted next is queued behind the request to end, so it is dropped, while the reply reaches
    // the waiting caller.
    app.exit(3);
    app.post([&] { late_task_ran = true; });
    reply(nullptr);
  });
  ASSERT_TRUE(app.create_window(window_options("main")));
  ASSERT_TRUE(app.create_window(window_options("vorna-a")));
  // Gives the window a position that differs from where it was created, so that the saved file
  // shows it was written with the state at the exit.
  ASSERT_TRUE(app.move_window("vorna-a", {50, 60}));

  auto answer = app.invoke("main", "quit").wait();
  ASSERT_TRUE(answer) << answer.error();
  // Returns the code passed to exit(). Once it has returned the loop is over, which is why the
  // list and the flag can be read below without the lock.
  EXPECT_EQ(app.wait_for_exit(5s), 3);
  // The windows are destroyed in the order in which they were created.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"main", "vorna-a"}));
  EXPECT_FALSE(late_task_ran) << "the loop ends after the callback that asked for the exit";
  // A separate store reads the file back, so the check is on what reached the disk and not on what
  // the app holds in memory.
  auto saved = WindowStateStore(path).get("vorna-a");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->position, (PhysicalPosition{50, 60}));
  // After the end of the loop a call fails with the same text as one that timed out; a caller
  // cannot tell the two apart.
  EXPECT_EQ(app.show("main").error(), "the event loop did not answer");

  // A command that ends the loop without answering (relaunch) is no breach: the process is going.
  MemoryApp second;
  // The reply is dropped on purpose. In a running app that is recorded as a protocol error; here
  // the exit comes first, so the caller gets a different text and the list of errors stays empty.
  second.set_command_handler([&](const Invocation&, Reply) { second.exit(0); });
  ASSERT_TRUE(second.create_window(window_options("main")));
  EXPECT_EQ(support::error_of(second.invoke("main", "relaunch").wait()),
            "the application ended before command relaunch answered");
  EXPECT_EQ(second.wait_for_exit(5s), 0);
  EXPECT_TRUE(second.protocol_errors().empty());
}

// ---- windows ---------------------------------------------------------------------------------

TEST_F(MemoryAppTest, CloseAsksTheHandlerWhichMayPreventIt) {
  // Each combination gets a fresh label, from vorna-0 to vorna-3, because the windows whose close
  // was prevented stay open and their labels stay taken.
  int n = 0;
  for (bool prevent : {true, false}) {
    for (bool by_user : {true, false}) {
      std::string label = "vorna-" + std::to_string(n++);
      SCOPED_TRACE(label + (prevent ? " prevented" : " allowed") + (by_user ? " by the user" : ""));
      ASSERT_TRUE(app_.create_window(window_options(label)));
      // Set before the close, since the handler reads the flag while the event is being delivered.
      // The take() that follows throws away the events of the window's creation.
      log_.prevent_close(prevent);
      log_.take();
      // Closing is the program's own act: it is over when the call returns.
      ASSERT_TRUE(by_user ? app_.user_close(label) : app_.close(label));
      // No settle() is needed first: both kinds of close have delivered their events by the time
      // they return.
      auto seen = log_.take({WindowEventKind::CloseRequested, WindowEventKind::Destroyed});
      if (prevent) {
        EXPECT_TRUE(app_.window(label));
        EXPECT_EQ(seen, (std::vector<Seen>{{label, WindowEventKind::CloseRequested}}));
      } else {
        EXPECT_FALSE(app_.window(label));
        EXPECT_EQ(seen, (std::vector<Seen>{{label, WindowEventKind::CloseRequested},
                                           {label, WindowEventKind::Destroyed}}));
      }
    }
  }
  // destroy() does not ask.
  log_.prevent_close(true);
  // Prevention is switched on here, so the window could survive if destroy() went through the
  // handler; its going, with Destroyed as the sole event, shows that it does not.
  ASSERT_TRUE(app_.create_window(window_options("vorna-x")));
  ASSERT_TRUE(app_.destroy("vorna-x"));
  EXPECT_FALSE(app_.window("vorna-x"));
  EXPECT_EQ(log_.take({WindowEventKind::CloseRequested, WindowEventKind::Destroyed}),
            (std::vector<Seen>{{"vorna-x", WindowEventKind::Destroyed}}));
  // An operation on a label that no longer exists is an error, not a silent no-op.
  EXPECT_FALSE(app_.show("vorna-x"));
}

// Walks two windows through the changes of focus and checks the exact order of the events after
// each step. Each step starts from the state the one before it left, so steps cannot be moved or
// removed on their own.
TEST_F(MemoryAppTest, FocusMovesLikeAWindowManagerReportsIt) {
  // Focus and size changes may be delivered after the call that caused them, so the loop is
  // settled before the log is emptied. Each step therefore sees its own events and nothing of an
  // earlier one.
  auto step = [&] {
    EXPECT_TRUE(app_.settle());
    return log_.take({WindowEventKind::Focused, WindowEventKind::Resized});
  };
  ASSERT_TRUE(app_.create_window(window_options("a")));
  EXPECT_EQ(step(), (std::vector<Seen>{resized("a"), gained("a")}))
      << "the first show takes the focus";
  ASSERT_TRUE(app_.create_window(window_options("b")));
  EXPECT_EQ(step(), (std::vector<Seen>{resized("b"), lost("a"), gained("b")}))
      << "lost before gained";

  // Stands for the user turning to another program: the focused window loses the focus and no
  // window of the app gains it.
  ASSERT_TRUE(app_.focus_elsewhere());
  EXPECT_EQ(step(), (std::vector<Seen>{lost("b")}));
  EXPECT_EQ(app_.focused_window(), std::nullopt);

  ASSERT_TRUE(app_.set_focus("a"));
  EXPECT_EQ(step(), (std::vector<Seen>{gained("a")}));
  // Hiding gives up the focus without handing it to the other window: b is still open but reports
  // nothing.
  ASSERT_TRUE(app_.hide("a"));
  EXPECT_EQ(step(), (std::vector<Seen>{lost("a")}));
  ASSERT_TRUE(app_.set_focus("a"));
  EXPECT_EQ(step(), std::vector<Seen>{}) << "a hidden window cannot take the focus";
  ASSERT_TRUE(app_.show("a"));
  EXPECT_EQ(step(), (std::vector<Seen>{gained("a")}))
      << "shown again, a window takes the focus as at its first show";
  ASSERT_TRUE(app_.set_focus("a"));
  EXPECT_EQ(step(), std::vector<Seen>{}) << "it has the focus already";
  // Minimising reports two things in a fixed order, the lost focus and then the resize.
  ASSERT_TRUE(app_.user_minimize("a"));
  EXPECT_EQ(step(), (std::vector<Seen>{lost("a"), resized("a")}));
  ASSERT_TRUE(app_.set_focus("a"));
  EXPECT_EQ(step(), std::vector<Seen>{}) << "a minimised window cannot take the focus";
  ASSERT_TRUE(app_.unminimize("a"));
  EXPECT_EQ(step(), (std::vector<Seen>{resized("a")})) << "restoring does not focus by itself";
  ASSERT_TRUE(app_.user_focus("b"));
  EXPECT_EQ(step(), (std::vector<Seen>{gained("b")}));

  WindowOptions quiet = window_options("c");
  // With focus off the window is shown but does not take the focus, so only its resize is reported
  // and b, focused one step earlier, keeps it.
  quiet.focus = false;
  ASSERT_TRUE(app_.create_window(quiet));
  EXPECT_EQ(step(), (std::vector<Seen>{resized("c")}));
  int focused = 0;
  // Adds the flags up as 0 or 1. The sum must be exactly 1: two windows must not both claim the
  // focus.
  for (const auto& w : app_.windows()) focused += w.focused;
  EXPECT_EQ(focused, 1);
}

// Position and size are properties of the window and not of its being on screen: hiding,
// minimising and restoring must give back the same numbers, and queries in between must answer
// them too.
TEST_F(MemoryAppTest, HidingAndMinimisingKeepTheGeometry) {
  WindowOptions o = window_options("main");
  o.position = LogicalPosition{300, 200};
  ASSERT_TRUE(app_.create_window(o));
  // A copy taken as the reference; later calls on the app do not alter it.
  const WindowInfo before = *app_.window("main");
  EXPECT_EQ(before.outer_position, (PhysicalPosition{300, 200}));

  ASSERT_TRUE(app_.hide("main"));
  EXPECT_FALSE(app_.is_visible("main").value());
  EXPECT_EQ(app_.outer_position("main").value(), before.outer_position);
  ASSERT_TRUE(app_.show("main"));
  ASSERT_TRUE(app_.minimize("main"));
  EXPECT_TRUE(app_.is_visible("main").value()) << "a minimised window still counts as visible";
  EXPECT_EQ(app_.outer_position("main").value(), before.outer_position);
  EXPECT_EQ(app_.inner_size("main").value(), before.inner_size);
  ASSERT_TRUE(app_.unminimize("main"));
  EXPECT_EQ(app_.window("main")->outer_position, before.outer_position);

  // Off screen a window reports nothing; shown again, it reports what changed meanwhile.
  ASSERT_TRUE(app_.hide("main"));
  ASSERT_TRUE(app_.settle());
  log_.take();
  // Three changes are made while the window is hidden: a new size, a minimise and a restore. None
  // of them is reported at the time, and show() then yields a single resize for the lot, followed
  // by the focus.
  ASSERT_TRUE(app_.set_inner_size("main", {900, 700}));
  ASSERT_TRUE(app_.minimize("main"));
  ASSERT_TRUE(app_.unminimize("main"));
  ASSERT_TRUE(app_.settle());
  EXPECT_EQ(log_.take(), std::vector<Seen>{});
  ASSERT_TRUE(app_.show("main"));
  ASSERT_TRUE(app_.settle());
  EXPECT_EQ(log_.take(), (std::vector<Seen>{resized("main"), gained("main")}));
}

// Takes a framed and a frameless window through the rules that decide their size, on a monitor of
// 1920x1080 with a work area of 1920x1040, at scale 1.0.
TEST_F(MemoryAppTest, GeometryFollowsFrameMinimumMaximiseAndFullScreen) {
  ASSERT_TRUE(app_.create_window(window_options("framed")));
  ASSERT_TRUE(app_.create_window(window_options("bare", false)));
  EXPECT_EQ(app_.inner_size("framed").value(), (PhysicalSize{800, 600}));
  // The frame takes 1 pixel left, right and below and 30 above: 800+1+1 is 802 and 600+30+1 is
  // 631. The centred position follows from these: (1920-802)/2 is 559, and (1040-631)/2 is 204.5,
  // cut to 204.
  EXPECT_EQ(app_.outer_size("framed").value(), (PhysicalSize{802, 631}));
  EXPECT_EQ(app_.outer_size("bare").value(), (PhysicalSize{800, 600}));
  // Centred on the work area by the outer size.
  EXPECT_EQ(app_.outer_position("framed").value(), (PhysicalPosition{559, 204}));

  // The minimum works on each axis by itself: the width 800 is below 900 and grows, the height 600
  // is above 500 and stays.
  ASSERT_TRUE(app_.set_min_inner_size("bare", LogicalSize{900, 500}));
  EXPECT_EQ(app_.inner_size("bare").value(), (PhysicalSize{900, 600})) << "grows to a new minimum";
  // A request below the minimum is raised to it instead of being refused, so 400x300 becomes
  // 900x500.
  ASSERT_TRUE(app_.set_inner_size("bare", {400, 300}));
  EXPECT_EQ(app_.inner_size("bare").value(), (PhysicalSize{900, 500}));

  // Gives the window a normal position that differs from the centred one, so that the restore at
  // the end shows whether it was remembered.
  ASSERT_TRUE(app_.move_window("framed", {100, 100}));
  // Maximised, the outer rectangle with its frame fills the work area, which is 40 pixels lower
  // than the monitor.
  ASSERT_TRUE(app_.toggle_maximize("framed"));
  EXPECT_EQ(app_.outer_position("framed").value(), (PhysicalPosition{0, 0}));
  EXPECT_EQ(app_.outer_size("framed").value(), (PhysicalSize{1920, 1040}));
  // Full screen covers the whole monitor and has no frame, so inner and outer size are equal.
  ASSERT_TRUE(app_.set_fullscreen("framed", true));
  EXPECT_EQ(app_.inner_size("framed").value(), (PhysicalSize{1920, 1080}));
  EXPECT_EQ(app_.outer_size("framed").value(), (PhysicalSize{1920, 1080}));
  // Leaving full screen returns to the maximised state, not to the normal one. That is why one
  // more toggle restores the normal geometry of 800x600 at (100, 100) rather than maximising the
  // window again.
  ASSERT_TRUE(app_.set_fullscreen("framed", false));
  ASSERT_TRUE(app_.toggle_maximize("framed"));
  EXPECT_EQ(app_.outer_position("framed").value(), (PhysicalPosition{100, 100}));
  EXPECT_EQ(app_.inner_size("framed").value(), (PhysicalSize{800, 600}));

  EXPECT_FALSE(app_.set_inner_size("bare", {-1, 300})) << "bad input is refused";
  EXPECT_EQ(app_.create_window(window_options("framed")).error(),
            "a window labelled framed already exists");
  // The address is a path without scheme and host. The creation must fail as a whole and leave no
  // window behind under that label.
  WindowOptions relative = window_options("vorna-rel");
  relative.url = "/app/solo";
  EXPECT_EQ(app_.create_window(relative).error(),
            "the address of the window vorna-rel is not an absolute URL: /app/solo");
  EXPECT_FALSE(app_.window("vorna-rel"));
  // Now both things are wrong, the label is taken and the address is relative; the error about the
  // label comes first.
  relative.label = "framed";
  EXPECT_EQ(app_.create_window(relative).error(), "a window labelled framed already exists")
      << "a taken label is answered before the options are looked at";
}

// Two monitors side by side with scales 1.0 and 1.5. set_position, set_inner_size and the minimum
// take logical units, while move_window and the queries deal in physical pixels.
TEST_F(MemoryAppTest, LogicalUnitsFollowTheWindowsMonitor) {
  // The fields are name, position, size, position and size of the work area, and scale. The right
  // monitor starts at x = 1920, where the left one ends.
  app_.set_monitors({{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0},
                     {"right", {1920, 0}, {2880, 1620}, {1920, 0}, {2880, 1560}, 1.5}});
  WindowOptions o = window_options("main", false);
  o.position = LogicalPosition{100, 100};
  ASSERT_TRUE(app_.create_window(o));
  EXPECT_EQ(app_.window("main")->monitor, "left");
  EXPECT_EQ(app_.inner_size("main").value(), (PhysicalSize{800, 600}));

  // Converted with the scale of the monitor the window is on when asked.
  ASSERT_TRUE(app_.set_position("main", {2000, 100}));
  // The scale change is reported by an event, so the loop is settled before the log is read
  // further down.
  ASSERT_TRUE(app_.settle());
  EXPECT_EQ(app_.outer_position("main").value(), (PhysicalPosition{2000, 100}));
  EXPECT_EQ(app_.scale_factor("main").value(), 1.5);
  EXPECT_EQ(app_.current_monitor("main").value()->name, "right");
  // Crossing to the scaled monitor does not resize the window: it keeps 800x600 physical pixels,
  // which is now a smaller logical size.
  EXPECT_EQ(app_.inner_size("main").value(), (PhysicalSize{800, 600})) << "moving keeps pixels";
  EXPECT_EQ(log_.take({WindowEventKind::ScaleFactorChanged}),
            (std::vector<Seen>{{"main", WindowEventKind::ScaleFactorChanged}}));
  // The same numbers as at creation now give another result, since the window is on the right
  // monitor: 800*1.5 is 1200 and 600*1.5 is 900.
  ASSERT_TRUE(app_.set_inner_size("main", {800, 600}));
  EXPECT_EQ(app_.inner_size("main").value(), (PhysicalSize{1200, 900}));
  // The position is scaled as well: 1400*1.5 is 2100 and 100*1.5 is 150, which is still on the
  // right monitor.
  ASSERT_TRUE(app_.set_position("main", {1400, 100}));
  EXPECT_EQ(app_.outer_position("main").value(), (PhysicalPosition{2100, 150}));
  // The minimum is converted before it is compared: 1000x700 becomes 1500x1050, larger than the
  // current 1200x900 on both axes, so the window grows.
  ASSERT_TRUE(app_.set_min_inner_size("main", LogicalSize{1000, 700}));
  EXPECT_EQ(app_.inner_size("main").value(), (PhysicalSize{1500, 1050}));

  // A window opened at a logical position on the scaled monitor is scaled from the start.
  WindowOptions right = window_options("vorna-r", false);
  // Position and size both use the right monitor's scale: (2000, 100) becomes (3000, 150) and
  // 800x600 becomes 1200x900.
  right.position = LogicalPosition{2000, 100};
  ASSERT_TRUE(app_.create_window(right));
  EXPECT_EQ(app_.outer_position("vorna-r").value(), (PhysicalPosition{3000, 150}));
  EXPECT_EQ(app_.inner_size("vorna-r").value(), (PhysicalSize{1200, 900}));
  // Centres within the work area of the monitor the window is on: (2880-1200)/2 is 840, added to
  // the monitor's left edge at 1920, and (1560-900)/2 is 330.
  ASSERT_TRUE(app_.center("vorna-r"));
  EXPECT_EQ(app_.outer_position("vorna-r").value(), (PhysicalPosition{1920 + 840, 330}));

  // Puts the window outside both monitors. Asking for its monitor then succeeds with an empty
  // optional, which is different from an error.
  ASSERT_TRUE(app_.move_window("vorna-r", {9000, 9000}));
  EXPECT_EQ(app_.current_monitor("vorna-r").value(), std::nullopt);
  EXPECT_EQ(app_.scale_factor("vorna-r").value(), 1.0) << "off every monitor: the primary's";
  // With no monitor under the window, centring falls back to the primary one, here the left
  // monitor, and so brings the window back into view.
  ASSERT_TRUE(app_.center("vorna-r"));
  EXPECT_EQ(app_.window("vorna-r")->monitor, "left") << "centred on the primary work area";
}

// A window saved on a monitor that is gone keeps what it was created with; one saved on a monitor
// still there, even one it only touches, goes back to its place.
TEST(MemoryAppStore, APlaceOnAMonitorThatIsGoneIsNotTakenUp) {
  support::TempDir dir("memory");
  const std::string path = (dir / ".window-state.json").string();
  const Monitor left{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  const Monitor right{"right", {1920, 0}, {1280, 1024}, {1920, 0}, {1280, 1024}, 1.0};
  {
    // The inner scope ends the first app before the second one opens the same file.
    MemoryApp first({.window_state_path = path});
    first.set_monitors({left, right});
    for (const char* label : {"vorna-gone", "vorna-edge"})
      ASSERT_TRUE(first.create_window(window_options(label, false)));
    // The size is changed along with the position, so the test can tell that neither is taken up
    // later, not the position alone.
    ASSERT_TRUE(first.set_inner_size("vorna-gone", {700, 500}));
    ASSERT_TRUE(first.move_window("vorna-gone", {2200, 300}));  // wholly on the right
    // Frameless and 800 wide, the window spans x from 1700 to 2500 and so crosses the border
    // between the monitors at 1920.
    ASSERT_TRUE(first.move_window("vorna-edge", {1700, 200}));  // across both
    ASSERT_TRUE(first.save_window_state());
  }
  MemoryApp second({.window_state_path = path});
  // The right monitor is gone. It is removed before the windows are created, because the saved
  // place is judged against the monitors known at creation.
  second.set_monitors({left});
  for (const char* label : {"vorna-gone", "vorna-edge"})
    ASSERT_TRUE(second.create_window(window_options(label, false)));
  auto gone = second.window("vorna-gone");
  // The saved 700x500 is dropped together with the place that lies wholly on the lost monitor; the
  // size from the options stands.
  EXPECT_EQ(gone->inner_size, (PhysicalSize{800, 600})) << "as created";
  EXPECT_EQ(gone->monitor, "left");
  // The strip from 1700 to 1920 still lies on the left monitor, which is enough for the saved
  // place to be used unchanged.
  EXPECT_EQ(second.outer_position("vorna-edge").value(), (PhysicalPosition{1700, 200}));
}

// The store keeps where the content sat in the frame: a window saved with a frame and reopened
// without one (as secondary windows are) has its content where it was, not at the frame's old
// corner; one reopened as it was saved comes back as it was. Physical pixels on a scaled monitor.
TEST(MemoryAppStore, TheContentComesBackWhereItWasWithOrWithoutItsFrame) {
  const std::vector<Monitor> hidpi{{"hidpi", {0, 0}, {2880, 1620}, {0, 0}, {2880, 1560}, 1.5}};
  // The content lies 1 pixel right of the outer corner and 30 below it. These offsets are physical
  // and are not multiplied by the monitor's 1.5.
  const PhysicalPosition corner{300, 200}, content{301, 230};  // the frame is 1, 30, 1, 1
  // Each row says how the window was saved, how it is reopened and where its outer and inner
  // corners must then be. Only the first row changes the frame: without one, both corners land on
  // the old content position (301, 230).
  const struct {
    const char* name;
    bool saved_framed, reopened_framed;
    PhysicalPosition outer, inner;  // when reopened
  } cases[] = {
      {"framed, reopened without a frame", true, false, content, content},
      {"framed, reopened framed", true, true, corner, content},
      {"frameless, reopened frameless", false, false, corner, corner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that no row finds the state saved by the one before it.
    support::TempDir dir("memory");
    const std::string path = (dir / ".window-state.json").string();
    {
      MemoryApp first({.window_state_path = path});
      first.set_monitors(hidpi);
      ASSERT_TRUE(first.create_window(window_options("vorna-w", c.saved_framed)));
      // move_window takes physical pixels, so the corner is used as it stands despite the scale of
      // 1.5.
      ASSERT_TRUE(first.move_window("vorna-w", corner));
      EXPECT_EQ(first.inner_position("vorna-w").value(), c.saved_framed ? content : corner);
      ASSERT_TRUE(first.save_window_state());
    }
    MemoryApp second({.window_state_path = path});
    second.set_monitors(hidpi);
    ASSERT_TRUE(second.create_window(window_options("vorna-w", c.reopened_framed)));
    EXPECT_EQ(second.outer_position("vorna-w").value(), c.outer);
    EXPECT_EQ(second.inner_position("vorna-w").value(), c.inner);
  }
}

// Passed to the app as window_state_kept: it answers for each label whether its geometry is to be
// remembered.
bool not_splash(std::string_view label) { return label != "splash"; }

// Saves from one app, restores in a second, and then reads the second app's journal to show that
// size, position and maximised state were all set before the window appeared.
TEST(MemoryAppStore, SavedGeometryIsAppliedBeforeTheWindowIsShown) {
  support::TempDir dir("memory");
  const std::string path = (dir / ".window-state.json").string();
  const std::vector<Monitor> hidpi{{"hidpi", {0, 0}, {2880, 1620}, {0, 0}, {2880, 1560}, 1.5}};
  {
    MemoryApp first({.window_state_path = path, .window_state_kept = not_splash});
    first.set_monitors(hidpi);
    ASSERT_TRUE(first.create_window(window_options("main", false)));
    ASSERT_TRUE(first.create_window(window_options("splash", false)));
    // At scale 1.5 the odd height gives 601*1.5 = 901.5, rounded to 902. Neither 902 nor the
    // position (121, 81) is a whole number in logical units, so a detour through whole logical
    // units would change them.
    ASSERT_TRUE(first.set_inner_size("main", {1000, 601}));
    ASSERT_TRUE(first.move_window("main", {121, 81}));
    ASSERT_TRUE(first.move_window("splash", {5, 5}));
    ASSERT_TRUE(first.save_window_state());
    // Saved again while maximised, the normal geometry stays the one to return to.
    ASSERT_TRUE(first.toggle_maximize("main"));
    // The second save records the maximised state. It must not overwrite the normal geometry with
    // the size of the work area, or the window could not return to 1500x902.
    ASSERT_TRUE(first.save_window_state());
  }
  // The same filter is given again, so the label is excluded for restoring as well as for saving.
  MemoryApp second({.window_state_path = path, .window_state_kept = not_splash});
  second.set_monitors(hidpi);
  ASSERT_TRUE(second.create_window(window_options("main", false)));
  ASSERT_TRUE(second.create_window(window_options("splash", false)));
  auto main = second.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->maximized);
  // Leaves the maximised state, which is the way to see the normal geometry stored underneath it.
  ASSERT_TRUE(second.toggle_maximize("main"));
  EXPECT_EQ(second.inner_size("main").value(), (PhysicalSize{1500, 902}));
  EXPECT_EQ(second.outer_position("main").value(), (PhysicalPosition{121, 81}));
  EXPECT_NE(second.outer_position("splash").value(), (PhysicalPosition{5, 5}))
      << "an excluded label is never kept";

  auto journal = second.journal();
  // Gives the index of the first entry that starts with the prefix, or the length of the journal
  // if there is none. Taking the first one matters: the toggle made by the test above is
  // journalled too, but after the one made while restoring.
  auto at = [&](const std::string& prefix) {
    return std::find_if(journal.begin(), journal.end(),
                        [&](const std::string& e) { return e.starts_with(prefix); }) -
           journal.begin();
  };
  EXPECT_LT(at("create main"), at("size main"));
  EXPECT_LT(at("size main"), at("position main"));
  EXPECT_LT(at("position main"), at("toggle_maximize main"));
  EXPECT_LT(at("toggle_maximize main"), at("show main"));
}

// ---- web views and events --------------------------------------------------------------------

TEST_F(MemoryAppTest, EventsReachOnlyLocalPagesAndListeners) {
  ASSERT_TRUE(app_.create_window(window_options("main")));
  ASSERT_TRUE(app_.create_window(window_options("vorna-ext")));
  // Sends the second window to a remote origin. It remains a window of the app but no longer
  // receives events and can no longer emit them.
  ASSERT_TRUE(app_.navigate("vorna-ext", "https://example.com/"));
  std::vector<json> heard;
  // The returned id is what unlisten() needs later. The listener is native code in the app, not a
  // page.
  uint64_t id = app_.listen("hello", [&](const json& p) { heard.push_back(p); });

  ASSERT_TRUE(app_.emit_to("vorna-ext", "x", 1)) << "a remote page is skipped, not an error";
  ASSERT_TRUE(app_.emit_to("main", "x", 1));
  ASSERT_TRUE(app_.emit("hello", json{{"a", 1}}));
  // A label that names no window is an error, unlike a window whose page is remote.
  EXPECT_FALSE(app_.emit_to("vorna-gone", "x", 1));
  // Just two deliveries are left: the direct "x" and the broadcast "hello", both to main. The
  // remote page appears in neither.
  auto events = app_.page_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].event, "x");
  EXPECT_EQ(events[1].label, "main");
  EXPECT_EQ(events[1].payload(), (json{{"a", 1}}));

  // An event from a page reaches the same native listener as the app's own emit(), so heard gains
  // the 2. The 3 from the remote page is refused and the 4 is sent after unlisten().
  ASSERT_TRUE(app_.page_emit("main", "hello", 2));
  EXPECT_FALSE(app_.page_emit("vorna-ext", "hello", 3)) << "a remote page has no page object";
  app_.unlisten(id);
  ASSERT_TRUE(app_.emit("hello", 4));
  EXPECT_EQ(heard, (std::vector<json>{json{{"a", 1}}, 2}));

  // Back on the local origin, the page hears events again.
  ASSERT_TRUE(app_.page_loaded("vorna-ext", "app://localhost/app/solo"));
  ASSERT_TRUE(app_.emit_to("vorna-ext", "y", nullptr));
  EXPECT_EQ(app_.page_events("vorna-ext").size(), 1u);
}

// A page call must come from the app's origin, from a known window, name a command allowed for
// that window and have an acceptable form. The handler sees it only after all of that, and refused
// calls must leave no trace in handled.
TEST_F(MemoryAppTest, PageCallsPassTheGateBeforeTheHandler) {
  std::vector<Invocation> handled;
  app_.set_command_handler([&](const Invocation& call, Reply reply) {
    handled.push_back(call);
    // Answers with the command's own name, so that the caller can see which call was served.
    reply(json(call.command));
  });
  ASSERT_TRUE(app_.create_window(window_options("main")));
  ASSERT_TRUE(app_.create_window(window_options("vorna-ext")));
  ASSERT_TRUE(app_.navigate("vorna-ext", "https://evil.example/page"));

  // Declares two optionals: local holds the app's origin, while none is empty and stands for a
  // request without an origin.
  const std::optional<std::string> local = "app://localhost", none;
  // Each row breaks one condition, and the error must contain the given words. In the third row
  // the origin claimed in the request is right but the page shown in the window is remote, which
  // is enough to refuse it.
  const struct {
    const char* label;
    std::optional<std::string> origin;
    const char* command;
    const char* why;
  } refused[] = {
      {"main", none, "take_link", "no origin"},
      {"main", "https://evil.example", "take_link", "not on the app's origin"},  // a foreign frame
      {"vorna-ext", local, "take_link", "not on the app's origin"},  // the page's origin wins
      {"vorna-gone", local, "take_link", "the calling window is unknown"},
      {"main", local, "setup_state", "not allowed for the window main"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    // The outcome has to be a refusal before error() may be read, hence the ASSERT on the next
    // line.
    auto r = app_.invoke(c.label, c.origin, c.command, json::object()).wait();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
  EXPECT_FALSE(app_.invoke("vorna-ext", "take_link").wait()) << "its own origin is remote";
  EXPECT_TRUE(handled.empty());

  // The form of the request: a JSON object or bytes, told by the content type.
  const struct {
    // The first body is cut off and does not parse, the second parses but is an array, and the
    // third has a content type that is neither JSON nor raw bytes.
    const char* body;
    const char* type;
    const char* why;
  } bad_forms[] = {
      {"{\"k\":", "application/json", "invalid args `body`"},
      {"[1]", "application/json", "expected an object"},
      {"k=1", "application/x-www-form-urlencoded", "not a call through the page API"},
  };
  for (const auto& c : bad_forms) {
    SCOPED_TRACE(c.body);
    auto r = app_.invoke_raw("main", local, "take_link", c.body, {{"Content-Type", c.type}}).wait();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
  EXPECT_TRUE(handled.empty());

  // Three calls now pass, and handled keeps them in this order: JSON arguments, raw bytes, and
  // JSON sent as text.
  EXPECT_EQ(app_.invoke("main", "take_link", json{{"k", 1}}).wait().value(), json("take_link"));
  // Without a content type the body is taken as raw bytes. The header goes along to the handler,
  // which can use it beside the bytes.
  EXPECT_EQ(app_.invoke_raw("main", local, "tv_skin_file", "BYTES", {{"X-Id", "7"}}).wait().value(),
            json("tv_skin_file"));
  // The key "a" occurs twice and the spacing is uneven, so a body that had been parsed and written
  // out again would differ from what was sent. The header name is in lower case here and still
  // recognised.
  ASSERT_TRUE(app_.invoke_raw("main", local, "set_prefs", R"({"a":1, "a":2})",
                              {{"content-type", "application/json"}})
                  .wait());
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[0].window_label, "main");
  EXPECT_EQ(handled[0].origin, "app://localhost");
  EXPECT_EQ(handled[0].page_url, "app://localhost/app/");
  EXPECT_EQ(*handled[0].args, (json{{"k", 1}}));
  EXPECT_EQ(handled[0].body, R"({"k":1})");
  EXPECT_FALSE(handled[0].raw);
  EXPECT_EQ(handled[2].body, R"({"a":1, "a":2})") << "the body exactly as sent";
  EXPECT_FALSE(handled[2].raw);
  // A raw call hands over its bytes in body, and its args are an empty object rather than absent,
  // so the dereference on the line after next is valid.
  EXPECT_TRUE(handled[1].raw);
  EXPECT_EQ(handled[1].body, "BYTES");
  EXPECT_EQ(*handled[1].args, json::object());
  // Looking up a header ignores case: sent as X-Id, it is found as x-id. The result is a pointer,
  // so it is checked before it is read.
  ASSERT_NE(handled[1].header("x-id"), nullptr);
  EXPECT_EQ(*handled[1].header("x-id"), "7");
}

// Covers the ways a handler can end: one answer, two, none, an exception, or an answer that comes
// later. In each of them the caller gets exactly one result.
TEST_F(MemoryAppTest, EveryCallIsAnsweredExactlyOnce) {
  ASSERT_TRUE(app_.create_window(window_options("main")));
  EXPECT_EQ(app_.invoke("main", "take_link").wait().error(), "command take_link not found")
      << "no dispatcher: the framework's own answer";

  // Keeps the Reply alive after the handler has returned. Without this copy the call would count
  // as dropped and be answered with an error at once.
  std::shared_ptr<Reply> kept;
  app_.set_command_handler([&](const Invocation& call, Reply reply) {
    if (call.command == "before_update") {
      // The first answer is the one delivered. The second changes nothing for the caller but is
      // recorded as a protocol error.
      reply(1);
      reply(2);
    } else if (call.command == "update_failed") {
      kept = std::make_shared<Reply>(reply);  // answered later, from another thread
    } else if (call.command == "tv_status") {
      // The exception does not escape into the loop: its text becomes the error the caller
      // receives.
      throw std::runtime_error("boom");
    } else if (call.command == "tv_charts") {
      // JSON has no NaN, and the library writes it as null, so null is what arrives on the page's
      // side.
      reply(json(std::nan("")));
    }  // anything else: dropped unanswered
  });
  EXPECT_EQ(app_.invoke("main", "before_update").wait().value(), json(1));
  EXPECT_EQ(app_.invoke("main", "take_link").wait().error(),
            "command take_link ended without an answer");
  EXPECT_EQ(app_.invoke("main", "tv_status").wait().error(), "command tv_status failed: boom");
  EXPECT_EQ(app_.invoke("main", "tv_charts").wait().value(), json(nullptr))
      << "the page gets the value through JSON text";

  auto later = app_.invoke("main", "update_failed");
  // Makes sure that the handler has run, so the check below means "handled but not answered yet"
  // and not "still in the queue".
  ASSERT_TRUE(app_.settle());
  EXPECT_FALSE(later.answered());
  // A Reply may be used from a thread other than the loop's. The lambda holds its own share of the
  // pointer, and join() makes the answer complete before it is awaited.
  std::thread([kept] { (*kept)(json("late")); }).join();
  EXPECT_EQ(later.wait().value(), json("late"));

  // Only the double answer and the dropped one count as breaches. The unknown command, the
  // exception and the late answer do not.
  EXPECT_EQ(app_.protocol_errors(),
            (std::vector<std::string>{"command before_update answered twice",
                                      "command take_link ended without an answer"}));
}

// Commands with the plugin: prefix are served by the desktop itself. The command handler is
// installed only to prove that none of them reaches it.
TEST_F(MemoryAppTest, FrameworkCommandsActWithoutTheDispatcher) {
  std::vector<std::string> dispatched;
  app_.set_command_handler([&](const Invocation& call, Reply reply) {
    dispatched.push_back(call.command);
    reply(nullptr);
  });
  WindowOptions splash = window_options("splash");
  // The splash window starts hidden, so that the show asked by its own page makes a visible
  // difference.
  splash.visible = false;
  ASSERT_TRUE(app_.create_window(splash));
  ASSERT_TRUE(app_.create_window(window_options("main")));
  WindowOptions setup = window_options("setup");
  setup.url = "app://localhost/setup/";
  ASSERT_TRUE(app_.create_window(setup));
  std::vector<json> heard;
  app_.listen("terminal-ready", [&](const json& p) { heard.push_back(p); });

  // The splash page shows its own window.
  EXPECT_EQ(app_.invoke("splash", "plugin:window|show").wait().value(), json(nullptr));
  EXPECT_TRUE(app_.window("splash")->visible);
  EXPECT_EQ(app_.invoke("main", "plugin:app|version").wait().value(), json("0.0.0"));

  // A page event reaches the native listeners and every local page.
  ASSERT_TRUE(app_.page_emit("main", "terminal-ready", json{{"at", 1}}));
  EXPECT_EQ(heard, (std::vector<json>{json{{"at", 1}}}));
  // The event came from main's page, yet the splash page received it as well: an emit from a page
  // is a broadcast.
  EXPECT_EQ(app_.page_events("splash").size(), 1u);
  // The name of the event is required. Without it the call fails with an error that names the
  // absent argument.
  auto no_name = app_.invoke("main", "plugin:event|emit", json{{"payload", 1}}).wait();
  ASSERT_FALSE(no_name);
  EXPECT_NE(no_name.error().find("`event`"), std::string::npos) << no_name.error();

  // The page's own close is answered first, then asks the window-event handler like any close.
  log_.take();
  EXPECT_EQ(app_.invoke("splash", "plugin:window|close").wait().value(), json(nullptr));
  // The close is carried out after the answer has been given, so the window may still be there
  // when wait() returns; settling the loop makes its absence certain.
  ASSERT_TRUE(app_.settle());
  EXPECT_FALSE(app_.window("splash"));
  EXPECT_EQ(log_.take({WindowEventKind::CloseRequested}),
            (std::vector<Seen>{{"splash", WindowEventKind::CloseRequested}}));
  // The permission depends on the calling window: the same command that the splash window may use
  // is refused to setup, and its window stays open.
  auto refused = app_.invoke("setup", "plugin:window|close").wait();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not allowed"), std::string::npos) << refused.error();
  EXPECT_TRUE(app_.window("setup"));
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(MemoryAppTest, AThrowingHandlerIsReportedAndTheLoopGoesOn) {
  // Takes the place of the log's handler. It throws on each event, beginning with those of the
  // window created next.
  app_.set_window_event_handler(
      [](const std::string&, WindowEvent&) { throw std::runtime_error("bad handler"); });
  ASSERT_TRUE(app_.create_window(window_options("main")));
  ASSERT_TRUE(app_.settle());
  // Checked with ASSERT because the next line reads the first element.
  ASSERT_FALSE(app_.protocol_errors().empty());
  EXPECT_EQ(app_.protocol_errors()[0], "the window-event handler threw: bad handler");
  // The call would fail if the exception had ended the loop.
  EXPECT_TRUE(app_.hide("main"));
}

// ---- failures on demand ----------------------------------------------------------------------

TEST_F(MemoryAppTest, PlannedFailuresAnswerTheTextAndChangeNothing) {
  ASSERT_TRUE(app_.create_window(window_options("main")));
  ASSERT_TRUE(app_.create_window(window_options("splash")));
  // Pairs the name under which a failure is planned with a call of that operation. The name must
  // be the one the app checks, or the planned failure would never strike and the first call would
  // succeed.
  const struct {
    const char* op;
    std::function<Status()> act;
  } ops[] = {
      {"show", [&] { return app_.show("main"); }},
      {"hide", [&] { return app_.hide("main"); }},
      {"set_focus", [&] { return app_.set_focus("main"); }},
      {"minimize", [&] { return app_.minimize("main"); }},
      {"set_inner_size",
       [&] {
         return app_.set_inner_size("main", {900, 700});
       }},
      {"set_position",
       [&] {
         return app_.set_position("main", {10, 10});
       }},
      {"set_webview_visible", [&] { return app_.set_webview_visible("main", false); }},
      {"reload", [&] { return app_.reload("main"); }},
      {"emit_to", [&] { return app_.emit_to("main", "x", nullptr); }},
      {"outer_position", [&] { return status_of(app_.outer_position("main")); }},
      {"current_monitor", [&] { return status_of(app_.current_monitor("main")); }},
  };
  // The rows share one window and each ends with a call that succeeds, so its effect carries over:
  // after the row for hide the window is hidden for the rows that follow.
  for (const auto& c : ops) {
    SCOPED_TRACE(c.op);
    // Taken anew in each round because of those effects. The count of page events is held as well,
    // since emit_to changes nothing else that could be compared.
    const WindowInfo before = *app_.window("main");
    const size_t events = app_.page_events().size();
    app_.fail_next(c.op, "main", "refused by test");
    auto first = c.act();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "refused by test");
    // Gives a change that was only queued the time to show itself before the two snapshots are
    // compared.
    ASSERT_TRUE(app_.settle());
    const WindowInfo after = *app_.window("main");
    EXPECT_EQ(after.inner_size, before.inner_size);
    EXPECT_EQ(after.outer_position, before.outer_position);
    EXPECT_EQ(after.visible, before.visible);
    EXPECT_EQ(after.minimized, before.minimized);
    EXPECT_EQ(after.webview_visible, before.webview_visible);
    EXPECT_EQ(after.reloads, before.reloads);
    EXPECT_EQ(app_.page_events().size(), events);
    EXPECT_TRUE(c.act()) << "a planned failure is used up";
  }

  // Unlike fail_next, this failure is not used up: it strikes each time until clear_faults()
  // removes it.
  app_.fail_always("emit_to", "splash", "gone");
  EXPECT_FALSE(app_.emit_to("splash", "x", nullptr));
  EXPECT_FALSE(app_.emit_to("splash", "x", nullptr));
  EXPECT_TRUE(app_.emit_to("main", "x", nullptr)) << "only the named label fails";
  app_.clear_faults();
  EXPECT_TRUE(app_.emit_to("splash", "x", nullptr));

  // The failure can be planned for a label that has no window yet. The failed attempt is
  // journalled, but leaves the label free for the next try.
  app_.fail_next("create_window", "vorna-x", "no display");
  EXPECT_EQ(app_.create_window(window_options("vorna-x")).error(), "no display");
  EXPECT_FALSE(app_.window("vorna-x"));
  EXPECT_EQ(app_.journal().back(), "create vorna-x (failed)");
  EXPECT_TRUE(app_.create_window(window_options("vorna-x")));

  // Here the second argument is the text of the shortcut, not a window label, and the error text
  // is left to its default. The failure hits that one combination and not Alt+Shift+B.
  app_.fail_next("register_shortcut", "Ctrl+Shift+H");
  EXPECT_FALSE(app_.register_shortcut(shortcut("Ctrl+Shift+H"), {}));
  EXPECT_TRUE(app_.register_shortcut(shortcut("Alt+Shift+B"), {}));
  EXPECT_TRUE(app_.register_shortcut(shortcut("Ctrl+Shift+H"), {}));
}

// ---- shortcuts, tray, dialog -----------------------------------------------------------------

TEST_F(MemoryAppTest, GlobalShortcutsBehaveLikeKeyGrabs) {
  std::vector<std::pair<std::string, ShortcutState>> heard;
  auto handler = [&](const Shortcut& s, ShortcutState state) {
    heard.emplace_back(to_string(s), state);
  };
  // CmdOrCtrl stands for Ctrl here, so h and "Ctrl+Shift+H" are the same grab; the second
  // registration below relies on that.
  const Shortcut h = shortcut("CmdOrCtrl+Shift+H"), b = shortcut("Alt+Shift+B");
  ASSERT_TRUE(app_.register_shortcut(h, handler));
  EXPECT_FALSE(app_.register_shortcut(shortcut("Ctrl+Shift+H"), handler)) << "already ours";
  // Simulates another program that already holds the combination, so our registration must be
  // refused with a reason that says so.
  app_.hold_shortcut_elsewhere(b);
  auto taken = app_.register_shortcut(b, handler);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("another program"), std::string::npos);

  ASSERT_TRUE(app_.press_shortcut(h));
  ASSERT_TRUE(app_.press_shortcut(h));  // held down: the key repeats
  ASSERT_TRUE(app_.release_shortcut(h));
  // Pressing keys that nobody of ours has registered is no error; it simply reaches no handler, so
  // b never appears in heard.
  ASSERT_TRUE(app_.press_shortcut(b));
  ASSERT_TRUE(app_.release_shortcut(b));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, ShortcutState>>{
                       {"Ctrl+Shift+H", ShortcutState::Pressed},
                       {"Ctrl+Shift+H", ShortcutState::Released}}));

  ASSERT_TRUE(app_.unregister_all_shortcuts());
  EXPECT_TRUE(app_.shortcuts().empty());
  // The press itself still succeeds but is no longer delivered, and the number of entries stays at
  // 2.
  ASSERT_TRUE(app_.press_shortcut(h));
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_TRUE(app_.register_shortcut(h, handler)) << "free again after unregistering";
  // The journal holds the attempts to register, including the failed ones, and the call that
  // released them all. Key presses are not journalled.
  EXPECT_EQ(app_.journal(),
            (std::vector<std::string>{"register Ctrl+Shift+H", "register Ctrl+Shift+H (failed)",
                                      "register Alt+Shift+B (failed)", "unregister_all",
                                      "register Ctrl+Shift+H"}));
}

TEST_F(MemoryAppTest, TrayClicksAndMenuReachTheHandlers) {
  std::vector<std::string> heard;
  TrayOptions tray;
  tray.id = "main";
  // The last entry carries false and is therefore disabled: it is shown in the menu but cannot be
  // chosen.
  tray.menu = {{"open", "Open VORNA"}, {"quit", "Quit"}, {"off", "Off", false}};
  tray.on_click = [&](const TrayClick& c) {
    heard.push_back(std::string(c.button == MouseButton::Left ? "left" : "other") +
                    (c.state == MouseButtonState::Up ? " up" : " down"));
  };
  tray.on_menu = [&](const std::string& id) { heard.push_back("menu " + id); };
  EXPECT_FALSE(app_.tray_activate()) << "no tray yet";
  ASSERT_TRUE(app_.create_tray(tray));
  EXPECT_FALSE(app_.create_tray(tray)) << "one icon per id";

  // Activating the tray arrives as a left button released, the same form in which a click is
  // reported.
  ASSERT_TRUE(app_.tray_activate());
  ASSERT_TRUE(app_.tray_click({MouseButton::Right, MouseButtonState::Down}));
  ASSERT_TRUE(app_.tray_menu("quit"));
  // An unknown id and a disabled entry are both refused, and the menu handler is not called for
  // either.
  EXPECT_FALSE(app_.tray_menu("nope"));
  EXPECT_FALSE(app_.tray_menu("off"));
  EXPECT_EQ(heard, (std::vector<std::string>{"left up", "other down", "menu quit"}));
  ASSERT_EQ(app_.trays().size(), 1u);
  EXPECT_EQ(app_.trays()[0].menu.size(), 3u);
}

TEST_F(MemoryAppTest, TheDesktopsServicesAnswerAPageAfterItsCallAndAreJournalled) {
  ASSERT_TRUE(app_.create_window(window_options("main")));
  ASSERT_TRUE(app_.page_loaded("main", "app://localhost/app/"));
  // Asked from the loop thread, as the channel asks: the answer comes after the call returned.
  std::promise<bool> answered_at_once;
  // Built by a lambda that runs on the spot: it posts the call to the loop and waits for the
  // CallResult to come back, so the test thread can go on waiting for the answer itself.
  CallResult pending = [&] {
    std::promise<CallResult> made;
    app_.post([&] {
      CallResult r = app_.invoke("main", "plugin:opener|open_url", json{{"url", "https://x"}});
      // Read on the loop thread directly after the call. The answer needs the loop to go on, so it
      // cannot have come yet.
      answered_at_once.set_value(r.answered());
      made.set_value(r);
    });
    return made.get_future().get();
  }();
  EXPECT_FALSE(answered_at_once.get_future().get());
  // A success carries null. Using value_or turns a failure into an unequal value instead of an
  // unchecked access.
  EXPECT_EQ(pending.wait().value_or("error"), json());

  // The service's own text is appended to a fixed sentence, which is what the page gets to see.
  app_.fail_next("open_url", "main", "no browser");
  EXPECT_EQ(support::error_of(
                app_.invoke("main", "plugin:opener|open_url", json{{"url", "https://y"}}).wait()),
            "the address could not be opened: no browser");
  app_.fail_next("notify", "main", "the service said no");
  EXPECT_EQ(support::error_of(app_.invoke("main", "plugin:notification|notify",
                                          json{{"options", {{"title", "A"}}}})
                                  .wait()),
            "the notification could not be shown: the service said no");
  EXPECT_EQ(app_.opened_urls(), std::vector<std::string>{"https://x/"});
  EXPECT_TRUE(app_.notifications().empty()) << "a refused notification is not shown";
  std::vector<std::string> services;
  for (const auto& entry : app_.journal())
    if (entry.starts_with("page ")) services.push_back(entry);
  EXPECT_EQ(services, (std::vector<std::string>{"page open_url https://x/",
                                                "page open_url https://y/ (failed)",
                                                "page notify A (failed)"}));

  // Notifications are addressed by their index. The refused one was never added, so index 0 does
  // not exist yet and belongs to the one shown next.
  EXPECT_EQ(support::error_of(app_.click_notification(0)), "there is no notification 0");
  ASSERT_TRUE(app_.notify("Export done", "levels.csv"));
  EXPECT_TRUE(app_.click_notification(0)) << "without a handler a click does nothing";
}

TEST(MemoryAppDialog, MessageBoxesStayUntilTheUserPressesOk) {
  MemoryApp app;
  ASSERT_TRUE(app.message_box("VORNA", "first"));
  // From the loop thread too, as a command handler shows one: the call does not wait for the user.
  std::promise<Status> shown;
  app.post([&] { shown.set_value(app.message_box("VORNA", "second")); });
  ASSERT_TRUE(shown.get_future().get());
  // A message box belongs to no window, so the failure is planned under an empty label. The failed
  // box is journalled but does not join the open ones.
  app.fail_next("message_box", "", "no display");
  EXPECT_EQ(support::error_of(app.message_box("VORNA", "third")), "no display");
  EXPECT_EQ(app.message_boxes(),
            (std::vector<desktop::MessageBoxRecord>{{"VORNA", "first"}, {"VORNA", "second"}}));
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"message_box VORNA", "message_box VORNA",
                                                     "message_box VORNA (failed)"}));
  ASSERT_TRUE(app.close_message_boxes());
  EXPECT_TRUE(app.message_boxes().empty());
}

TEST(MemoryAppDialog, SaveDialogTakesQueuedAnswersOffTheLoopThreadOnly) {
  // A short timeout, since one of the dialogs below is left without an answer on purpose.
  MemoryApp app({.call_timeout = 300ms});
  SaveDialogOptions options;
  options.parent_label = "main";
  options.default_name = "levels.csv";
  options.extensions = {"csv"};
  // Answers are queued ahead and used up in order, one for each dialog. An empty optional stands
  // for the user cancelling, which is a successful result without a path.
  app.answer_save_dialog("/tmp/a.csv");
  app.answer_save_dialog(std::nullopt);
  EXPECT_EQ(app.save_dialog(options).value(), std::optional<std::string>("/tmp/a.csv"));
  EXPECT_EQ(app.save_dialog(options).value(), std::nullopt) << "cancelled";
  EXPECT_FALSE(app.save_dialog(options)) << "nobody answers";
  // The dialog that nobody answered was still shown, so it is counted with the other two.
  ASSERT_EQ(app.save_dialogs().size(), 3u);
  EXPECT_EQ(app.save_dialogs()[0].default_name, "levels.csv");

  std::promise<Result<std::optional<std::string>>> on_loop;
  // An answer is ready in the queue, so the refusal that follows comes from the calling thread and
  // not from a lack of answers.
  app.answer_save_dialog("/tmp/b.csv");
  app.post([&] { on_loop.set_value(app.save_dialog(options)); });
  EXPECT_FALSE(on_loop.get_future().get()) << "the loop thread must never block on a dialog";
}

// The show of a dialog asked as the loop ends is dropped with the loop's queue: its answer still
// comes.
TEST(MemoryAppDialog, ADialogWhoseShowTheEndingLoopDroppedAnswersThatTheAppIsClosing) {
  MemoryApp app;
  std::promise<std::string> answer;
  // Both calls are made in one callback, so the loop cannot run the queued show in between; the
  // exit is already requested when the callback returns.
  app.post([&] {
    app.open_save_dialog({}, [&](Result<std::optional<std::string>> r) {
      answer.set_value(r ? std::string("answered") : r.error());
    });
    app.exit(0);  // the loop ends before it runs the dialog's show
  });
  auto got = answer.get_future();
  // A bounded wait turns an answer that never comes into a failure of this test instead of a hang.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the dialog never answered";
  EXPECT_EQ(got.get(), "the app is closing");
  EXPECT_TRUE(app.save_dialogs().empty()) << "the dialog was never shown";
}

// open_save_dialog does not block: it returns at once and hands the result to a callback. That
// makes it usable from the loop as well, unlike save_dialog. The test follows four dialogs through
// a path, a cancel, the end of the loop and a call after it.
TEST(MemoryAppDialog, OpenDialogsTakeAnswersInOrderOnTheLoopAndAnswerWhenItEnds) {
  MemoryApp app;
  SaveDialogOptions options;
  options.parent_label = "main";
  std::mutex mu;
  std::vector<std::string> got;  // the answer, and where it came
  auto record = [&](Result<std::optional<std::string>> r) {
    // Tells the three outcomes apart: the call failed, the user gave a path, or the user
    // cancelled. The first dereference opens the Result, the second the optional inside it.
    std::string text = !r ? "error: " + r.error() : *r ? **r : "cancelled";
    std::lock_guard lock(mu);
    got.push_back(text + (app.on_loop_thread() ? " on the loop" : " elsewhere"));
  };
  // Returns a copy made under the lock, because the callbacks may add to the list from the loop
  // thread.
  auto answers = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  app.open_save_dialog(options, record);
  app.open_save_dialog(options, record);
  // The dialogs are shown on the loop some time after the calls have returned, so the test waits
  // for the count before it goes on.
  ASSERT_TRUE(support::eventually([&] { return app.open_dialogs() == 2; }));
  app.post([&] { app.open_save_dialog(options, record); });  // the loop may open one too
  ASSERT_TRUE(support::eventually([&] { return app.open_dialogs() == 3; }));
  EXPECT_TRUE(answers().empty()) << "nobody answered yet";
  // The two answers go to the two dialogs opened first; the third stays open.
  app.answer_save_dialog("/tmp/a.csv");
  app.answer_save_dialog(std::nullopt);
  ASSERT_TRUE(support::eventually([&] { return answers().size() == 2; }));
  // Ending the loop answers the dialog that is still open with an error, delivered on the loop
  // before it is gone.
  app.stop();
  // There is no loop left to run the callback, so it is called on another thread with an error. It
  // was never shown, and the record of dialogs stays at three.
  app.open_save_dialog(options, record);
  EXPECT_EQ(answers(),
            (std::vector<std::string>{"/tmp/a.csv on the loop", "cancelled on the loop",
                                      "error: the app is closing on the loop",
                                      "error: the event loop did not answer elsewhere"}));
  EXPECT_EQ(app.save_dialogs().size(), 3u);
}

// ---- registrars ------------------------------------------------------------------------------

TEST(MemoryRegistrars, DeepLinksArePickedByTheirSchemeAndEmittedOnASecondStart) {
  MemoryApp app;
  std::vector<json> heard;
  app.listen("deep-link://new-url", [&](const json& p) { heard.push_back(p); });
  MemoryDeepLinks links(app, {"/opt/vorna", "VORNA://a", "--autostart", "vorna:b", "https://x",
                              "vorna", "xvorna://c"});
  EXPECT_EQ(links.current_links().value(), (std::vector<std::string>{"VORNA://a", "vorna:b"}));

  links.handle_second_start({"/opt/vorna", "vorna://c", "vorna://d"});
  links.handle_second_start({"/opt/vorna", "--autostart"});
  EXPECT_EQ(heard, (std::vector<json>{json::array({"vorna://c", "vorna://d"})}))
      << "one event per start with links, none without";

  // The planned failure leaves nothing registered, and as it is used up by the first attempt the
  // second one succeeds.
  links.fail_next("register_schemes", "denied");
  EXPECT_EQ(links.register_schemes().error(), "denied");
  EXPECT_TRUE(links.registered_schemes().empty());
  EXPECT_TRUE(links.register_schemes());
  EXPECT_EQ(links.registered_schemes(), (std::vector<std::string>{"vorna"}));
}

// A change that fails must leave the earlier state in force: after the refused disable() the entry
// is still enabled. The list of calls also holds the failed attempt and the query.
TEST(MemoryRegistrars, AutostartKeepsItsStateWhenAChangeFails) {
  MemoryAutostart autostart;
  ASSERT_TRUE(autostart.enable());
  autostart.fail_next("disable", "access denied");
  EXPECT_EQ(autostart.disable().error(), "access denied");
  EXPECT_TRUE(autostart.is_enabled().value());
  EXPECT_EQ(autostart.calls(),
            (std::vector<std::string>{"enable", "disable (failed)", "is_enabled"}));
}

}  // namespace

namespace {

// act_on_window (protocol.h) on a backend whose operations act at once on the loop: each page
// action is the App operation of its name, on the window named; Close is left to `close_later`.
TEST(PageWindowActions, EachActionIsTheAppOperationOfItsNameAndCloseComesLater) {
  MemoryApp app;
  ASSERT_TRUE(app.create_window(window_options("main")));
  // Hidden first, so that the Show action has something to change.
  ASSERT_TRUE(app.hide("main"));
  int closes = 0;
  // act_on_window is run on the loop thread and its result is brought back to the test. The
  // counter is raised by the callback for Close, and that is the one thing Close does here.
  auto act = [&](WindowAction action, const std::string& label = "main") {
    return support::on_loop(app,
                            [&] { return act_on_window(app, action, label, [&] { ++closes; }); });
  };
  ASSERT_TRUE(act(WindowAction::Show));
  EXPECT_EQ(app.is_visible("main").value_or(false), true);
  ASSERT_TRUE(act(WindowAction::ToggleMaximize));
  EXPECT_EQ(app.is_maximized("main").value_or(false), true);
  ASSERT_TRUE(act(WindowAction::Minimize));
  EXPECT_EQ(app.is_minimized("main").value_or(false), true);
  ASSERT_TRUE(act(WindowAction::Close));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(app.has_window("main")) << "the close request is the host's, later";
  // The error of the underlying operation comes back unchanged when the label is unknown, and the
  // callback for closing is not touched.
  EXPECT_EQ(support::error_of(act(WindowAction::SetFocus, "gone")), "no window labelled gone");
  EXPECT_EQ(closes, 1);
}

}  // namespace
