// The behaviours of desktop::App that the application relies on, with the same assertions for every
// backend. Each backend's file instantiates the suite with its own factory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "backend.h"
#include "base/json.h"
#include "config/config.h"

namespace vorna::contract {

using desktop::LogicalPosition;
using desktop::LogicalSize;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;
using desktop::WindowEventKind;
using nlohmann::json;

// Drives desktop::App through a freshly made backend in each test and holds the result against
// fixed expectations, so a backend passes only if it behaves as the shared assertions say. A test
// acts natively through app() or as a page through b(), then reads back what the backend's hooks
// recorded. Much of what the window system does is reported after the call that caused it, so
// tests take a count first, act, and then wait for the count or the state to change. Where
// something must not happen, a later action whose effect can be seen is waited for first, and only
// then is the absence checked. The script builder dumps the event name as well as the payload as
// JSON, so quotes and backslashes in either stay inside their literals.
std::string emit_script(const std::string& event, const json& payload) {
  return "window.__VORNA__.emit(" + json(event).dump() + ", " + payload.dump() + ");";
}

namespace {

using support::error_of;
using support::steadily;

// A thread-safe list of what a native listener heard.
struct Heard {
  // Guards payloads, because the handler may run on another thread than the test that polls get().
  std::mutex mu;
  std::vector<json> payloads;
  // The handler keeps a bare pointer to this object, so the Heard has to outlive its registration.
  // The tests below unlisten each id they took before their Heard objects go out of scope.
  desktop::EventHandler handler() {
    return [this](const json& p) {
      std::lock_guard lock(mu);
      payloads.push_back(p);
    };
  }
  // Hands out a copy made under the lock, so a test can compare the list at leisure while further
  // payloads arrive.
  std::vector<json> get() {
    std::lock_guard lock(mu);
    return payloads;
  }
};

// The test parameter is a factory function and not a backend, so no two tests share windows,
// listeners or command names set on the app.
class Contract : public testing::TestWithParam<BackendFactory> {
 protected:
  // GetParam() yields the factory and the second pair of parentheses calls it. b() and app() are
  // usable only from here until TearDown.
  void SetUp() override { backend_ = GetParam()(); }
  void TearDown() override { backend_.reset(); }

  Backend& b() { return *backend_; }
  desktop::App& app() { return backend_->app(); }

  // Events of `kind` for `label`; `focused` / `minimized` narrow Focused / Resized ones.
  size_t count(const std::string& label, WindowEventKind kind,
               std::optional<bool> focused = std::nullopt,
               std::optional<bool> minimized = std::nullopt) {
    // A filter left at nullopt accepts both values. For example count(label, Resized, nullopt,
    // true) counts the Resized events during which the handler read the window as minimised, and
    // leaves out the one that reports its return.
    size_t n = 0;
    for (const auto& e : b().window_events())
      n += e.label == label && e.kind == kind && (!focused || e.focused == *focused) &&
           (!minimized || e.minimized == *minimized);
    return n;
  }
  // The index of the first event matching, or -1.
  long first(const std::string& label, WindowEventKind kind, std::optional<bool> focused = {}) {
    // Works on one copy of the list, so the size and the indices belong together even if another
    // event is recorded during the search.
    auto events = b().window_events();
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].label == label && events[i].kind == kind &&
          (!focused || events[i].focused == *focused))
        return long(i);
    // -1 is below every real index, so comparing two results says something about order only when
    // both events are there. The closing test counts both events before it compares.
    return -1;
  }
  // Whether the last Focused event of `label` says gained.
  bool has_focus(const std::string& label) {
    // Later events overwrite earlier ones: gained, lost, gained ends as true. A window that has
    // had no Focused event at all counts as not focused.
    std::optional<bool> last;
    for (const auto& e : b().window_events())
      if (e.label == label && e.kind == WindowEventKind::Focused) last = e.focused;
    return last.value_or(false);
  }
  // Waits until the window is on screen: its first Resized.
  void wait_mapped(const std::string& label) {
    // A fatal assertion needs a function that returns void, and it leaves only this helper: the
    // failure is recorded and the next line of the calling test still runs.
    ASSERT_TRUE(eventually([&] { return count(label, WindowEventKind::Resized) > 0; }))
        << label << " never reported being on screen";
  }
  // Runs `f` on the loop thread and waits for it.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    // The value f returns comes back to the test thread, so a reading taken on the loop thread can
    // be compared outside. The lambdas may capture locals by reference because this call does not
    // return before f has run.
    return support::on_loop(app(), std::move(f));
  }
  // Opens a window `label` without the focus and waits until it is on screen. The window manager
  // handles windows in the order asked: whatever it did about the windows shown before this one
  // (focus on map included) has been reported by then. For the checks that something did not
  // happen.
  void open_later(const std::string& label) {
    // The last argument keeps this window from asking for the focus. If it took the focus itself,
    // it would change the very state the caller is about to check.
    b().open(label, "/index.html", true, LogicalPosition{900, 600}, false);
    wait_mapped(label);
  }

  size_t take_link_calls() {
    // Calls whose arguments have a "report" key are not counted, so a difference between two
    // readings shows only the other take_link calls. Each match adds 1, since the condition
    // converts to 0 or 1.
    size_t n = 0;
    for (const auto& c : b().calls()) n += c.command == "take_link" && !c.args.contains("report");
    return n;
  }

 private:
  // Sole owner of the backend. The references that b() and app() return point into it and end with
  // it.
  std::unique_ptr<Backend> backend_;
};

// ---- windows by label ------------------------------------------------------------------------

TEST_P(Contract, WindowsAreKnownByTheirLabelsInCreationOrder) {
  // The first window stays hidden while the second is shown, so the list checked below can be in
  // this order only if it follows creation and not the first show.
  b().open("vorna-one", "/index.html", false);
  b().open("vorna-two", "/index.html", true);
  // The fallback is the wrong answer on purpose: if is_visible() returned an error, value_or would
  // give true and the check against false would fail. The other readings in these tests choose
  // their fallbacks the same way, so an error cannot pass for a good value.
  EXPECT_EQ(app().is_visible("vorna-one").value_or(true), false);
  EXPECT_EQ(app().is_visible("vorna-two").value_or(false), true);
  EXPECT_TRUE(app().has_window("vorna-one"));
  EXPECT_TRUE(app().has_window("vorna-two"));
  EXPECT_FALSE(app().has_window("vorna-none"));
  EXPECT_EQ(app().window_labels(), (std::vector<std::string>{"vorna-one", "vorna-two"}));

  // Apart from the label these options are valid, so the refusal can only be about the label being
  // taken. The list is read again afterwards because a refused window must leave no entry behind.
  desktop::WindowOptions again;
  again.label = "vorna-one";
  again.url = std::string(config::kLocalOrigin) + "/index.html";
  again.visible = false;
  EXPECT_EQ(error_of(app().create_window(again)), "a window labelled vorna-one already exists");
  EXPECT_EQ(app().window_labels(), (std::vector<std::string>{"vorna-one", "vorna-two"}));

  // Destroying a window frees its label at once. The window reopened under it is a new one and
  // goes to the end of the list, so the order turns from one, two into two, one.
  ASSERT_TRUE(app().destroy("vorna-one"));
  b().open("vorna-one", "/index.html", false);
  EXPECT_EQ(app().window_labels(), (std::vector<std::string>{"vorna-two", "vorna-one"}));

  const std::string none = "vorna-none";
  // The calls run while the table is being built and only their texts are kept. The other
  // arguments are valid ones, such as 300x200 or 10,10, so that the unknown label is the one thing
  // to object to. A method that takes a label belongs in this table when it is added to the app.
  const std::pair<const char*, std::string> errors[] = {
      {"show", error_of(app().show(none))},
      {"hide", error_of(app().hide(none))},
      {"set_focus", error_of(app().set_focus(none))},
      {"close", error_of(app().close(none))},
      {"destroy", error_of(app().destroy(none))},
      {"minimize", error_of(app().minimize(none))},
      {"unminimize", error_of(app().unminimize(none))},
      {"toggle_maximize", error_of(app().toggle_maximize(none))},
      {"set_fullscreen", error_of(app().set_fullscreen(none, true))},
      {"is_visible", error_of(app().is_visible(none))},
      {"is_minimized", error_of(app().is_minimized(none))},
      {"is_maximized", error_of(app().is_maximized(none))},
      {"set_title", error_of(app().set_title(none, "x"))},
      {"title", error_of(app().title(none))},
      {"outer_position", error_of(app().outer_position(none))},
      {"inner_position", error_of(app().inner_position(none))},
      {"outer_size", error_of(app().outer_size(none))},
      {"inner_size", error_of(app().inner_size(none))},
      {"scale_factor", error_of(app().scale_factor(none))},
      {"set_inner_size", error_of(app().set_inner_size(none, {300, 200}))},
      {"set_min_inner_size", error_of(app().set_min_inner_size(none, std::nullopt))},
      {"set_position", error_of(app().set_position(none, {10, 10}))},
      {"center", error_of(app().center(none))},
      {"current_monitor", error_of(app().current_monitor(none))},
      {"url", error_of(app().url(none))},
      {"reload", error_of(app().reload(none))},
      {"evaluate", error_of(app().evaluate(none, "1"))},
      {"emit_to", error_of(app().emit_to(none, "e", 1))},
  };
  for (const auto& [what, text] : errors) {
    SCOPED_TRACE(what);
    EXPECT_EQ(text, "no window labelled vorna-none");
  }
}

// ---- show, hide, focus -----------------------------------------------------------------------

TEST_P(Contract, HideKeepsThePositionShowFocusesAndAHiddenWindowTakesNoFocus) {
  b().open("vorna-pos", "/index.html", true, LogicalPosition{310, 220});
  wait_mapped("vorna-pos");
  // The logical 310,220 passed to open() is compared unscaled with a physical position, so this
  // test expects a scale factor of 1. The geometry and store tests convert with the scale factor
  // instead.
  const PhysicalPosition placed{310, 220};
  ASSERT_TRUE(eventually([&] {
    return app().outer_position("vorna-pos").value_or(PhysicalPosition{}) == placed;
  })) << "the window did not open where asked";
  // The first round hides the window after its first show by open(), the second after a show()
  // that followed a hide(), so a place lost on the way back would be noticed on the second pass.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Hidden once the window manager has finished with the last show (it reports the place again
    // after it gave the focus, and reads in between can name the root's corner), so the place
    // kept is the one it settled on.
    ASSERT_TRUE(steadily(
        [&] { return app().outer_position("vorna-pos").value_or(PhysicalPosition{}) == placed; },
        300ms));
    // The readings after hide() are taken without waiting: visibility and the kept place have to
    // be right by the time the call returns.
    ASSERT_TRUE(app().hide("vorna-pos"));
    EXPECT_EQ(app().is_visible("vorna-pos").value_or(true), false);
    EXPECT_EQ(app().outer_position("vorna-pos").value_or(PhysicalPosition{}), placed);
    ASSERT_TRUE(app().show("vorna-pos"));
    EXPECT_EQ(app().is_visible("vorna-pos").value_or(false), true);
    EXPECT_TRUE(eventually(
        [&] { return app().outer_position("vorna-pos").value_or(PhysicalPosition{}) == placed; }));
    // Mapped again with focus on map, as at its first show, it takes the focus.
    EXPECT_TRUE(eventually([&] { return has_focus("vorna-pos"); }));
  }

  ASSERT_TRUE(app().hide("vorna-pos"));
  // Counted after the hide, so that focus gained in the rounds above is already included and a
  // higher number later can only come from the set_focus() on the hidden window.
  size_t gained = count("vorna-pos", WindowEventKind::Focused, true);
  ASSERT_TRUE(app().set_focus("vorna-pos")) << "set_focus on a hidden window is no error";
  open_later("vorna-pos-later");
  EXPECT_EQ(app().is_visible("vorna-pos").value_or(true), false);
  EXPECT_EQ(count("vorna-pos", WindowEventKind::Focused, true), gained);
}

TEST_P(Contract, FocusMovesBetweenTwoWindowsLostBeforeGained) {
  b().open("vorna-a", "/index.html", true, LogicalPosition{40, 40});
  b().open("vorna-b", "/index.html", true, LogicalPosition{600, 300});
  wait_mapped("vorna-a");
  wait_mapped("vorna-b");
  // Which of the two windows has the focus after opening is left open. Asking for it here gives a
  // known start, from which the switch to the other window must produce one loss and one gain.
  ASSERT_TRUE(app().set_focus("vorna-a"));
  ASSERT_TRUE(eventually([&] { return count("vorna-a", WindowEventKind::Focused, true) > 0; }));
  size_t lost = count("vorna-a", WindowEventKind::Focused, false);
  size_t gained_b = count("vorna-b", WindowEventKind::Focused, true);
  // Marks where the search for the switch begins. Opening the windows may already have caused
  // losses and gains, and those earlier entries must not be taken for the ones that set_focus()
  // causes.
  size_t seen = b().window_events().size();
  ASSERT_TRUE(app().set_focus("vorna-b"));
  ASSERT_TRUE(eventually([&] {
    return count("vorna-b", WindowEventKind::Focused, true) > gained_b &&
           count("vorna-a", WindowEventKind::Focused, false) > lost;
  }));
  // In the events after the switch, a's loss comes before b's gain.
  auto events = b().window_events();
  // Holds the first matching event of each kind, with -1 for not found yet. If seen is 6 and the
  // switch appends a's loss and then b's gain, the indices are 6 and 7 and the comparison holds; a
  // gain recorded ahead of the loss would give 7 and 6 and fail.
  long lost_at = -1, gained_at = -1;
  for (size_t i = seen; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind != WindowEventKind::Focused) continue;
    if (e.label == "vorna-a" && !e.focused && lost_at < 0) lost_at = long(i);
    if (e.label == "vorna-b" && e.focused && gained_at < 0) gained_at = long(i);
  }
  EXPECT_LT(lost_at, gained_at);
}

TEST_P(Contract, AWindowOpenedWithoutFocusTakesNoneWhenShown) {
  // This window holds the focus throughout the rounds, which gives two signs of a theft: a gain
  // recorded for the quiet window, or a loss recorded for this one.
  b().open("vorna-loud", "/index.html", true, LogicalPosition{40, 40});
  wait_mapped("vorna-loud");
  ASSERT_TRUE(eventually([&] { return has_focus("vorna-loud"); }));
  b().open("vorna-quiet", "/index.html", true, LogicalPosition{600, 300}, false);
  wait_mapped("vorna-quiet");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Round 0 checks the quiet window's first show and round 1 the hide and show done at the end
    // of round 0. The round number is part of the label because a label in use cannot be given to
    // a second window.
    open_later("vorna-later-" + std::to_string(round));
    EXPECT_EQ(count("vorna-quiet", WindowEventKind::Focused, true), 0u);
    EXPECT_TRUE(has_focus("vorna-loud"));
    ASSERT_TRUE(app().hide("vorna-quiet"));
    ASSERT_TRUE(app().show("vorna-quiet"));
  }
  // Asked for, it does take the focus.
  ASSERT_TRUE(app().set_focus("vorna-quiet"));
  EXPECT_TRUE(eventually([&] { return has_focus("vorna-quiet"); }));
}

// ---- minimise --------------------------------------------------------------------------------

TEST_P(Contract, MinimiseAndUnminimiseAreReportedAsResizedAfterTheCall) {
  b().open("vorna-min", "/index.html");
  wait_mapped("vorna-min");
  const std::string label = "vorna-min";

  // On the loop thread nothing the window system reports can arrive during the call.
  size_t before = count(label, WindowEventKind::Resized, std::nullopt, true);
  // Reading the count inside the same piece of loop work as minimize() leaves no gap in which a
  // late report could slip in, so a higher count here would mean that the call itself sent the
  // event.
  size_t during = on_loop([&] {
    EXPECT_TRUE(app().minimize(label));
    return count(label, WindowEventKind::Resized, std::nullopt, true);
  });
  EXPECT_EQ(during, before) << "minimise was reported before the call returned";
  // Asks for exactly one more event, since a listener must not see one minimise as two. The
  // restore further down accepts one or more, because a window manager may resize the window
  // several times on its way back.
  EXPECT_TRUE(eventually(
      [&] { return count(label, WindowEventKind::Resized, std::nullopt, true) == before + 1; }));
  EXPECT_TRUE(app().is_minimized(label).value_or(false)) << "minimised once the event is out";

  size_t restored = count(label, WindowEventKind::Resized, std::nullopt, false);
  // Both readings are taken before the loop can handle any report. The window must still count as
  // minimised although unminimize() has succeeded, so code that acts on the restored window has to
  // wait for the Resized event.
  auto [still_minimized, restored_during] = on_loop([&] {
    EXPECT_TRUE(app().unminimize(label));
    return std::pair{app().is_minimized(label).value_or(false),
                     count(label, WindowEventKind::Resized, std::nullopt, false)};
  });
  EXPECT_TRUE(still_minimized) << "the window manager restores the window after the call";
  EXPECT_EQ(restored_during, restored);
  EXPECT_TRUE(eventually(
      [&] { return count(label, WindowEventKind::Resized, std::nullopt, false) > restored; }));
  EXPECT_FALSE(app().is_minimized(label).value_or(true)) << "restored once the event is out";
}

TEST_P(Contract, AFocusAskedRightAfterUnminimiseArrivesOnceTheWindowIsBack) {
  b().open("vorna-back", "/index.html");
  b().open("vorna-other", "/index.html", true, LogicalPosition{700, 200});
  wait_mapped("vorna-back");
  wait_mapped("vorna-other");
  ASSERT_TRUE(app().minimize("vorna-back"));
  ASSERT_TRUE(eventually([&] { return app().is_minimized("vorna-back").value_or(false); }));
  // The other window takes the focus while this one is minimised, so a gain recorded later for the
  // first window can only be the answer to the request made below.
  ASSERT_TRUE(app().set_focus("vorna-other"));
  ASSERT_TRUE(eventually([&] { return has_focus("vorna-other"); }));
  size_t before = count("vorna-back", WindowEventKind::Focused, true);
  // Both calls run in one piece of loop work, so set_focus() arrives while the window still reads
  // as minimised. The request has to be kept until the window is back; dropping it as one for a
  // window off screen would leave the wait below to run out.
  on_loop([&] {
    EXPECT_TRUE(app().unminimize("vorna-back"));
    EXPECT_TRUE(app().set_focus("vorna-back"));
  });
  EXPECT_TRUE(eventually([&] {
    return count("vorna-back", WindowEventKind::Focused, true) > before;
  })) << "the restored window did not get the focus";
  EXPECT_FALSE(app().is_minimized("vorna-back").value_or(true));
}

// ---- closing ---------------------------------------------------------------------------------

TEST_P(Contract, CloseAsksTheHandlerAndDestroyDoesNot) {
  // The two cases differ only in the handler's answer. Unprevented, one close() gives one
  // CloseRequested, one Destroyed and no window; prevented, it gives one CloseRequested, no
  // Destroyed and a window that is still visible.
  const struct {
    const char* label;
    bool prevent;
  } cases[] = {{"vorna-closes", false}, {"vorna-stays", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    b().open(c.label, "/index.html");
    wait_mapped(c.label);
    // This must come before close(), because the handler is asked, and its answer is used, during
    // that call.
    if (c.prevent) b().prevent_close(c.label);
    ASSERT_TRUE(app().close(c.label));
    // Everything happens before close() returns.
    EXPECT_EQ(count(c.label, WindowEventKind::CloseRequested), 1u);
    EXPECT_EQ(app().has_window(c.label), c.prevent);
    EXPECT_EQ(count(c.label, WindowEventKind::Destroyed), c.prevent ? 0u : 1u);
    if (c.prevent) {
      EXPECT_EQ(app().is_visible(c.label).value_or(false), true);
    } else {
      EXPECT_LT(first(c.label, WindowEventKind::CloseRequested),
                first(c.label, WindowEventKind::Destroyed));
    }
  }
  // The handler still prevents closing for this label, and destroy() removes the window all the
  // same. CloseRequested therefore stays at the one from the close() above.
  ASSERT_TRUE(app().destroy("vorna-stays"));
  EXPECT_FALSE(app().has_window("vorna-stays"));
  EXPECT_EQ(count("vorna-stays", WindowEventKind::Destroyed), 1u);
  EXPECT_EQ(count("vorna-stays", WindowEventKind::CloseRequested), 1u) << "destroy() does not ask";
  EXPECT_EQ(app().window_labels(), std::vector<std::string>{});
}

// ---- geometry --------------------------------------------------------------------------------

TEST_P(Contract, SizesAndPositionsAreSetLogicalAndReadPhysical) {
  const std::string label = "vorna-geo";
  b().open(label, "/index.html");
  wait_mapped(label);
  auto scale = app().scale_factor(label);
  ASSERT_TRUE(scale);
  auto monitor = app().current_monitor(label);
  // There are two layers to check: the result may be an error, and a good result may still hold no
  // monitor. Only after both checks is the double dereference allowed.
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ(*scale, (*monitor)->scale_factor);
  const double s = *scale;
  // Turns a logical size into the expected pixels, rounding each side to the nearest whole pixel.
  // At a scale of 1.25 the opening size of 400x300 becomes 500x375.
  auto px = [&](double w, double h) {
    return PhysicalSize{int(std::lround(w * s)), int(std::lround(h * s))};
  };
  auto inner = [&] { return app().inner_size(label).value_or(PhysicalSize{}); };

  EXPECT_EQ(inner(), px(400, 300));
  ASSERT_TRUE(app().set_inner_size(label, {520, 360}));
  EXPECT_TRUE(eventually([&] { return inner() == px(520, 360); }))
      << inner().width << "x" << inner().height;
  auto outer = app().outer_size(label);
  ASSERT_TRUE(outer);
  // Equal widths are accepted because a frame need not have side borders, while the height has to
  // grow by at least the title bar.
  EXPECT_GE(outer->width, inner().width);
  EXPECT_GT(outer->height, inner().height) << "the title bar counts in the outer size";

  // The minimum holds against a smaller size, and a larger minimum grows the window. A window
  // manager answers the resize in more than one configure: the size that stays is the minimum.
  ASSERT_TRUE(app().set_min_inner_size(label, LogicalSize{480, 330}));
  // The window is 520x360 here, so a request for 100x100 must shrink it, but only to the 480x330
  // set just before. A backend that ignored the request altogether would fail too.
  ASSERT_TRUE(app().set_inner_size(label, {100, 100}));
  EXPECT_TRUE(steadily([&] { return inner() == px(480, 330); }, 300ms))
      << inner().width << "x" << inner().height;
  // No size is asked for this time: raising the minimum above the current 480x330 has to enlarge
  // the window to 600x400 by itself.
  ASSERT_TRUE(app().set_min_inner_size(label, LogicalSize{600, 400}));
  EXPECT_TRUE(eventually([&] { return inner() == px(600, 400); }))
      << inner().width << "x" << inner().height;

  size_t moved = count(label, WindowEventKind::Moved);
  ASSERT_TRUE(app().set_position(label, {123, 77}));
  // Each coordinate is rounded on its own, half away from zero: at a scale of 1.5, 123 gives 184.5
  // and so 185, and 77 gives 115.5 and so 116.
  const PhysicalPosition at{int(std::lround(123 * s)), int(std::lround(77 * s))};
  EXPECT_TRUE(
      eventually([&] { return app().outer_position(label).value_or(PhysicalPosition{}) == at; }));
  EXPECT_TRUE(eventually([&] { return count(label, WindowEventKind::Moved) > moved; }));

  ASSERT_TRUE(app().center(label));
  const auto& m = **monitor;
  EXPECT_TRUE(eventually([&] {
    auto p = app().outer_position(label);
    auto o = app().outer_size(label);
    // A failed reading counts as not there yet, so the wait goes on instead of dereferencing an
    // error.
    if (!p || !o) return false;
    int cx = p->x + o->width / 2, cy = p->y + o->height / 2;
    int wx = m.work_position.x + m.work_size.width / 2;
    int wy = m.work_position.y + m.work_size.height / 2;
    // Integer halving drops a remainder for the window and for the work area, so the two centres
    // may differ by a pixel. With a work area 1045 high the half is 522, not 522.5. The outer size
    // is used, so the frame is centred along with the content.
    return std::abs(cx - wx) <= 1 && std::abs(cy - wy) <= 1;
  })) << "centred on the work area";

  // Sizes that are no size are refused, and leave the window as it was.
  EXPECT_FALSE(app().set_inner_size(label, {-1, 5}));
  desktop::WindowOptions empty;
  empty.label = "vorna-zero";
  empty.url = "app://localhost/index.html";
  // One side of zero is enough to be refused, even though the other is positive. The check of
  // has_window() after it makes sure that the refused window was not half created.
  empty.inner_size = {0, 10};
  EXPECT_FALSE(app().create_window(empty));
  EXPECT_FALSE(app().has_window("vorna-zero"));
  EXPECT_EQ(inner(), px(600, 400));
}

TEST_P(Contract, MaximiseAndFullScreenComeAndGoAndFullScreenFillsTheMonitor) {
  const std::string label = "vorna-max";
  b().open(label, "/index.html", true, LogicalPosition{40, 40});
  wait_mapped(label);
  auto monitor = app().current_monitor(label);
  ASSERT_TRUE(monitor && *monitor);
  // Read before any change: both the restore from maximised and the return from full screen must
  // lead back to exactly this size.
  const PhysicalSize own = app().inner_size(label).value_or(PhysicalSize{});
  // Waits until a reading equals `want`. An error is read as the opposite value, so a method that
  // keeps failing makes the wait run out whichever value is expected.
  const auto is = [&](auto read, bool want) {
    return eventually([&] { return read().value_or(!want) == want; });
  };
  const auto maximized = [&] { return app().is_maximized(label); };
  const auto fullscreen = [&] { return app().is_fullscreen(label); };
  const auto own_size = [&] { return app().inner_size(label).value_or(PhysicalSize{}) == own; };
  // The window manager carries each change out after the call: the next step waits for the size
  // it leaves, so that one still under way does not undo the next.
  ASSERT_TRUE(app().toggle_maximize(label));
  EXPECT_TRUE(is(maximized, true));
  EXPECT_TRUE(eventually([&] { return !own_size(); })) << "maximised, it grows";
  ASSERT_TRUE(app().toggle_maximize(label));
  EXPECT_TRUE(is(maximized, false));
  EXPECT_TRUE(eventually(own_size)) << "restored, it has its own size";
  ASSERT_TRUE(app().set_fullscreen(label, true));
  EXPECT_TRUE(is(fullscreen, true));
  EXPECT_TRUE(eventually([&] {
    return app().inner_size(label).value_or(PhysicalSize{}) == (*monitor)->size;
  })) << "full screen fills the monitor, frame and work area aside";
  ASSERT_TRUE(app().set_fullscreen(label, false));
  EXPECT_TRUE(is(fullscreen, false));
  EXPECT_TRUE(eventually(own_size)) << "back to its own size";
}

// Sizes and positions no window can have are refused before the backend sees them, and the window
// keeps what it had; a hidden window is not dragged.
TEST_P(Contract, ImpossibleSizesAndPositionsAndDraggingAHiddenWindowAreRefused) {
  const std::string label = "vorna-bad";
  // Opened hidden because the last row of the table needs a hidden window for start_dragging().
  // The sizes and positions are refused on their values alone, so hiding does not affect those
  // rows.
  b().open(label, "/index.html", false);
  const auto before = app().inner_size(label);
  ASSERT_TRUE(before);
  const double nan = std::nan(""), inf = HUGE_VAL;
  // All calls are made while the table is built, and the texts are compared afterwards. One bad
  // coordinate is enough, as in 400 by -2.5. The texts show whole numbers without decimals or
  // exponent, so 1e7 must read 10000000. Sizes are joined by x and positions by a comma.
  const std::pair<Status, std::string> refused[] = {
      {app().set_inner_size(label, {nan, 300}), "invalid size nanx300"},
      {app().set_inner_size(label, {400, inf}), "invalid size 400xinf"},
      {app().set_inner_size(label, {-inf, 300}), "invalid size -infx300"},
      {app().set_inner_size(label, {1e7, 300}), "invalid size 10000000x300"},
      {app().set_inner_size(label, {0, 300}), "invalid size 0x300"},
      {app().set_inner_size(label, {400, -2.5}), "invalid size 400x-2.5"},
      {app().set_min_inner_size(label, LogicalSize{-1, 100}), "invalid minimum size -1x100"},
      {app().set_min_inner_size(label, LogicalSize{100, nan}), "invalid minimum size 100xnan"},
      {app().set_min_inner_size(label, LogicalSize{1e7, 100}), "invalid minimum size 10000000x100"},
      {app().set_position(label, {nan, 10}), "invalid position nan,10"},
      {app().set_position(label, {10, -inf}), "invalid position 10,-inf"},
      {app().set_position(label, {-1e7, 0}), "invalid position -10000000,0"},
      {app().start_dragging(label), "the window vorna-bad is hidden"},
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_of(refused[i].first), refused[i].second);
  }
  EXPECT_EQ(app().inner_size(label).value_or(PhysicalSize{}), *before);
  EXPECT_EQ(app().is_visible(label).value_or(true), false);
}

TEST_P(Contract, MonitorsHaveWorkAreasInsideThemAndWindowsAreOnOne) {
  auto monitors = app().available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  for (const auto& m : *monitors) {
    SCOPED_TRACE(m.name);
    EXPECT_GT(m.size.width, 0);
    EXPECT_GT(m.size.height, 0);
    EXPECT_GT(m.scale_factor, 0);
    EXPECT_GT(m.work_size.width, 0);
    EXPECT_GT(m.work_size.height, 0);
    // Left and top edges must not lie before the monitor's own, and right and bottom edges not
    // beyond. On a 1920x1080 monitor at 0,0 with a 40 pixel panel at the bottom, the work area
    // ends at 0 + 1040, which is within 1080. A work area equal to the whole monitor also passes.
    EXPECT_GE(m.work_position.x, m.position.x);
    EXPECT_GE(m.work_position.y, m.position.y);
    EXPECT_LE(m.work_position.x + m.work_size.width, m.position.x + m.size.width);
    EXPECT_LE(m.work_position.y + m.work_size.height, m.position.y + m.size.height);
  }
  auto primary = app().primary_monitor();
  ASSERT_TRUE(primary && *primary);
  // Compares whole monitor values, so primary_monitor() has to describe the monitor exactly as its
  // entry in available_monitors() does.
  EXPECT_NE(std::find(monitors->begin(), monitors->end(), **primary), monitors->end());

  b().open("vorna-mon", "/index.html");
  wait_mapped("vorna-mon");
  auto current = app().current_monitor("vorna-mon");
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(**current, **primary) << "a centred window is on the primary monitor";
}

// ---- the window-state store ------------------------------------------------------------------

// The inner position is the content's corner: inside the frame on a decorated window (a title bar
// above it), the outer corner on one without a frame, and on a decorated one not yet framed. A
// hidden window keeps it. The store keeps where the content sat: a window saved with a frame and
// reopened without one (as secondary windows are) has its content where it was, not at the
// frame's old corner; one reopened as it was saved comes back as it was.
TEST_P(Contract, TheStoreBringsTheContentBackWhereItWasWithOrWithoutItsFrame) {
  const struct {
    const char* label;
    bool saved_framed, reopened_framed;
  } cases[] = {
      {"vorna-framed-reopened-bare", true, false},
      {"vorna-framed-reopened-framed", true, true},
      {"vorna-bare-reopened-bare", false, false},
  };
  auto options = [](const std::string& label, bool framed, bool visible) {
    desktop::WindowOptions o;
    o.label = label;
    o.title = label;
    o.inner_size = {400, 300};
    o.position = LogicalPosition{310, 220};
    o.decorations = framed;
    o.visible = visible;
    return o;
  };
  // The fallback of -1,-1 matches none of the places expected here, so a failed reading shows up
  // as a wrong position.
  auto outer = [&](const std::string& label) {
    return app().outer_position(label).value_or(PhysicalPosition{-1, -1});
  };
  auto inner = [&](const std::string& label) {
    return app().inner_position(label).value_or(PhysicalPosition{-1, -1});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Created hidden, so that the position can be read before the window manager has had a chance
    // to add a frame. At that point outer and inner must be the same point, even when decorations
    // were asked for.
    ASSERT_TRUE(app().create_window(options(c.label, c.saved_framed, false)));
    const double s = app().scale_factor(c.label).value_or(1);
    // The expected physical corner of the logical 310,220. At a scale of 1.25 it is 387.5 and 275,
    // which rounds to 388,275.
    const PhysicalPosition corner{int(std::lround(310 * s)), int(std::lround(220 * s))};
    EXPECT_EQ(outer(c.label), corner);
    EXPECT_EQ(inner(c.label), corner) << "no frame before the window manager gives it one";

    ASSERT_TRUE(app().show(c.label));
    wait_mapped(c.label);
    PhysicalPosition content;
    // The predicate also stores the latest inner position in `content`, and the rest of the case
    // relies on that value. It has to hold steadily, because a reading made while the frame is
    // still being added could name the wrong corner. With a frame the content must lie below the
    // corner but may share its x.
    ASSERT_TRUE(steadily(
        [&] {
          content = inner(c.label);
          if (outer(c.label) != corner) return false;
          if (!c.saved_framed) return content == corner;
          return content.x >= corner.x && content.y > corner.y;
        },
        300ms))
        << outer(c.label).x << "," << outer(c.label).y << " " << content.x << "," << content.y;
    ASSERT_TRUE(app().hide(c.label));
    EXPECT_EQ(inner(c.label), content) << "hidden, it keeps its frame";
    // Saved while the window is hidden, so what goes into the store is the place kept since it was
    // last on screen.
    ASSERT_TRUE(app().save_window_state());
    ASSERT_TRUE(app().destroy(c.label));

    auto again = options(c.label, c.reopened_framed, true);
    // The position is cleared so that the place has to come from the store and not from the
    // options.
    again.position.reset();
    ASSERT_TRUE(app().create_window(again));
    wait_mapped(c.label);
    // Suppose a frame put the content of a window at 310,220 at 312,248. Reopened without a frame,
    // both outer and inner must be 312,248. Reopened with one, the outer corner must be 310,220
    // again and the content 312,248.
    const PhysicalPosition outer_now = c.reopened_framed ? corner : content;
    EXPECT_TRUE(
        steadily([&] { return outer(c.label) == outer_now && inner(c.label) == content; }, 300ms))
        << "content at " << inner(c.label).x << "," << inner(c.label).y << ", was at " << content.x
        << "," << content.y;
    ASSERT_TRUE(app().destroy(c.label));
  }
}

// ---- events ----------------------------------------------------------------------------------

TEST_P(Contract, EventsReachEveryLocalPageOrOneAndNativeListenersUntilUnlisten) {
  b().open("vorna-e1", "/index.html");
  b().open("vorna-e2", "/index.html");
  b().listen_in_page("vorna-e1", "hello");
  b().listen_in_page("vorna-e2", "hello");
  Heard native, other;
  uint64_t id = app().listen("hello", native.handler());
  uint64_t other_id = app().listen("something-else", other.handler());

  // A closing script tag and the line separator U+2028 are the sort of text that can break a
  // payload placed in a script. Pages and the native listener must get the value back unchanged.
  const json first = {{"n", 1}, {"s", "</script>\u2028"}};
  ASSERT_TRUE(app().emit("hello", first));
  EXPECT_TRUE(eventually([&] {
    return b().heard("vorna-e1", "hello").size() == 1 && b().heard("vorna-e2", "hello").size() == 1;
  }));
  EXPECT_EQ(b().heard("vorna-e1", "hello"), std::vector<json>{first});
  EXPECT_EQ(b().heard("vorna-e2", "hello"), std::vector<json>{first});
  EXPECT_TRUE(eventually([&] { return native.get().size() == 1; }));
  EXPECT_EQ(native.get(), std::vector<json>{first});

  // Only the second page may hear the 2. The lists compared at the end show it: first, 3 for one
  // page and first, 2, 3 for the other.
  ASSERT_TRUE(app().emit_to("vorna-e2", "hello", 2));
  EXPECT_TRUE(eventually([&] { return b().heard("vorna-e2", "hello").size() == 2; }));
  // emit_to is for one page only: native listeners do not hear it.
  EXPECT_EQ(native.get().size(), 1u);

  // Unlistened before the third event goes out, so the native list must stay at its one payload
  // while both pages go on hearing.
  app().unlisten(id);
  ASSERT_TRUE(app().emit("hello", 3));
  // Pages hear events in order: once e1 has heard 3 it would have heard 2 before it.
  EXPECT_TRUE(eventually([&] {
    return b().heard("vorna-e1", "hello").size() >= 2 && b().heard("vorna-e2", "hello").size() == 3;
  }));
  EXPECT_EQ(b().heard("vorna-e1", "hello"), (std::vector<json>{first, 3}));
  EXPECT_EQ(b().heard("vorna-e2", "hello"), (std::vector<json>{first, 2, 3}));
  EXPECT_EQ(native.get(), std::vector<json>{first}) << "an unlistened handler heard on";
  EXPECT_TRUE(other.get().empty());
  app().unlisten(other_id);
}

TEST_P(Contract, APageEmitReachesNativeListenersAndOtherPages) {
  b().open("vorna-p1", "/index.html");
  b().open("vorna-p2", "/index.html");
  b().listen_in_page("vorna-p2", "from-page");
  Heard native;
  uint64_t id = app().listen("from-page", native.handler());
  ASSERT_TRUE(b().emit_from_page("vorna-p1", "from-page", json{{"y", 2}}));
  EXPECT_TRUE(eventually([&] { return native.get().size() == 1; }));
  EXPECT_EQ(native.get(), (std::vector<json>{json{{"y", 2}}}));
  EXPECT_TRUE(eventually([&] { return b().heard("vorna-p2", "from-page").size() == 1; }));
  EXPECT_EQ(b().heard("vorna-p2", "from-page"), (std::vector<json>{json{{"y", 2}}}));
  app().unlisten(id);

  // Calls the channel's command directly, because emit_from_page() always supplies an event name
  // and here it has to be absent. The answer must name both the argument and the command.
  auto nameless = b().call_from_page("vorna-p1", "plugin:event|emit", json{{"payload", 1}});
  EXPECT_EQ(error_of(nameless),
            "invalid args `event` for command `plugin:event|emit`: expected a non-empty string");
}

TEST_P(Contract, AnEvaluatedScriptRunsInThePage) {
  b().open("vorna-eval", "/index.html");
  Heard native;
  uint64_t id = app().listen("evaluated", native.handler());
  // evaluate() reports only that the script was accepted. The proof that it ran is the event it
  // emits, which comes back to the native listener with its payload.
  ASSERT_TRUE(app().evaluate("vorna-eval", emit_script("evaluated", json{{"k", 7}})));
  b().run_evaluated("vorna-eval");
  EXPECT_TRUE(eventually([&] { return native.get().size() == 1; }));
  EXPECT_EQ(native.get(), (std::vector<json>{json{{"k", 7}}}));
  app().unlisten(id);
}

TEST_P(Contract, APageOffTheLocalOriginCallsNothingAndHearsNothing) {
  b().open("vorna-away", "/index.html");
  b().open("vorna-witness", "/index.html");
  b().listen_in_page("vorna-witness", "later");
  // Taken before the window leaves, since the other page tries take_link at once and that attempt
  // must not raise the count.
  size_t before = take_link_calls();
  b().leave_local_origin("vorna-away");
  EXPECT_EQ(b().refusal(Caller::OtherOrigin, "vorna-away").value_or("none"),
            "command take_link refused: the page is not on the app's origin");
  const std::string local(config::kLocalOrigin);
  // An error from url() falls back to the local origin and so fails the check, which wants proof
  // that the window really is elsewhere.
  EXPECT_FALSE(app().url("vorna-away").value_or(local).starts_with(local));
  ASSERT_TRUE(app().emit("to-everyone", 1));
  // Addressing the window by its label must not get round the rule: the label is still known, so
  // the call succeeds, yet the page now in the window is handed nothing.
  ASSERT_TRUE(app().emit_to("vorna-away", "to-away", 2));
  // A local page hears the next event, so the two above have been handed out.
  ASSERT_TRUE(app().emit("later", 3));
  EXPECT_TRUE(eventually([&] { return b().heard("vorna-witness", "later").size() == 1; }));
  EXPECT_FALSE(b().off_origin_page_got_events("vorna-away"));
  EXPECT_EQ(take_link_calls(), before);
  // Covers every command recorded, not only take_link: whatever reached the handler must have
  // carried the local origin.
  for (const auto& c : b().calls()) EXPECT_EQ(c.origin, config::kLocalOrigin) << c.command;
}

// ---- the channel gate ------------------------------------------------------------------------

TEST_P(Contract, ALocalPageCallReachesTheHandlerWithItsLabel) {
  b().open("vorna-gate", "/index.html");
  size_t before = take_link_calls();
  // The recording handler echoes what it was given, so the answer shows at once which label,
  // origin and arguments arrived and that the reply found its way back to the page.
  auto r = b().call_from_page("vorna-gate", "take_link", json{{"a", 1}, {"s", "x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value("label", ""), "vorna-gate");
  EXPECT_EQ(r->value("origin", ""), config::kLocalOrigin);
  EXPECT_EQ(r->value("args", json()), (json{{"a", 1}, {"s", "x"}}));
  EXPECT_EQ(take_link_calls(), before + 1);
}

TEST_P(Contract, ACallWhoseHandlerThrowsIsAnsweredWithTheErrorAndTheAppGoesOn) {
  b().open("vorna-throws", "/index.html");
  EXPECT_EQ(error_of(b().call_from_page("vorna-throws", "tv_launch", json::object())),
            "command tv_launch failed: boom");
  // A second call from the same window shows that the exception ended only the one call: the
  // channel still answers and the window is still there.
  auto next = b().call_from_page("vorna-throws", "take_link", json{{"after", "boom"}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->value("label", ""), "vorna-throws");
  EXPECT_EQ(app().window_labels(), std::vector<std::string>{"vorna-throws"});
}

TEST_P(Contract, CallsWithoutTheLocalOriginAreRefusedBeforeTheHandler) {
  b().open("vorna-gate", "/index.html");
  size_t before = take_link_calls();
  auto text = b().refusal(Caller::NoOrigin, "vorna-gate");
  ASSERT_TRUE(text) << "every backend can send a call without an origin";
  EXPECT_EQ(*text, "command take_link refused: the request has no origin");
  // The refusal text alone would not show that the command did not run. The unchanged count does.
  EXPECT_EQ(take_link_calls(), before);
}

TEST_P(Contract, ACallFromAnUnknownWindowIsRefused) {
  b().open("vorna-gate", "/index.html");
  size_t before = take_link_calls();
  auto text = b().refusal(Caller::UnknownWindow, "vorna-gate");
  // No value means that the backend cannot produce such a call at all, so the test is skipped and
  // not passed.
  if (!text) GTEST_SKIP() << "every web view of this backend belongs to a window";
  EXPECT_EQ(*text, "command take_link refused: the calling window is unknown");
  EXPECT_EQ(take_link_calls(), before);
}

TEST_P(Contract, ANameThatExistsNowhereIsNotFoundOnceTheNamesAreSet) {
  b().open("vorna-names", "/index.html");
  // The predicate says which names exist, not who may call them. setup_state exists here and is
  // still refused by the capability check, with a different text from a name that does not exist.
  // The plugin command is answered although the predicate does not know it, so plugin names do not
  // depend on this list.
  app().set_command_names(
      [](std::string_view name) { return name == "take_link" || name == "setup_state"; });
  const struct {
    const char* command;
    json value;         // the expected answer's "label", or the whole answer
    const char* error;  // the rejection, when there is one
  } cases[] = {
      {"take_link", "vorna-names", nullptr},
      {"plugin:app|name", "VORNA", nullptr},
      {"no_such_thing", nullptr, "command no_such_thing not found"},
      {"setup_state", nullptr, "command setup_state not allowed for the window vorna-names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = b().call_from_page("vorna-names", c.command, json::object());
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // take_link answers with an object, of which only the label is compared. The app's name comes
    // back as a bare string and is compared whole.
    EXPECT_EQ(r->is_object() ? r->value("label", json()) : *r, c.value);
  }
  // Unset, every name goes on to the capability check.
  app().set_command_names({});
  // The same name that was not found above is now refused as not allowed, which shows that an
  // empty function switches the existence check off.
  EXPECT_EQ(error_of(b().call_from_page("vorna-names", "no_such_thing", json::object())),
            "command no_such_thing not allowed for the window vorna-names");
}

TEST_P(Contract, ABodyAboveItsCommandsCapIsRefusedBeforeTheHandlerAndOneAtTheCapIsTaken) {
  b().open("vorna-body", "/index.html");
  constexpr size_t kCap = 4096;
  // The return type is spelled out because the two returns differ: one builds a CommandInfo with a
  // cap, the other converts a plain yes or no.
  app().set_command_names([](std::string_view name) -> desktop::CommandInfo {
    if (name == "tv_skin_file") return desktop::CommandInfo::taking(kCap);
    return name == "take_link";
  });
  auto handled = [&] {
    size_t n = 0;
    for (const auto& c : b().calls()) n += c.command == "tv_skin_file";
    return n;
  };
  const size_t before = handled();
  const std::string over = "command tv_skin_file refused: the body is larger than 4 KiB";
  // The declared length and the bytes that arrive are limited separately. Ten bytes declared as
  // 4097 are refused for the declaration, while 8192 bytes declared as 4096 are refused for what
  // is sent. The cap is inclusive: 4096 bytes pass and 4097 do not.
  const struct {
    const char* what;
    size_t size;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // empty: taken whole
  } cases[] = {
      {"at the cap, declared", kCap, {{"X-Body-Length", "4096"}}, ""},
      {"at the cap, undeclared", kCap, {}, ""},
      {"declared above the cap: refused unread", 10, {{"X-Body-Length", "4097"}}, over},
      {"undeclared, one byte over", kCap + 1, {}, over},
      {"undeclared, far over", 64 * kCap, {}, over},
      {"declared at the cap, more sent", 2 * kCap, {{"X-Body-Length", "4096"}}, over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = b().post_bytes("vorna-body", "tv_skin_file", c.size, c.headers);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Compares the length the handler saw, so a body cut short on the way would fail even though
    // the call was answered.
    EXPECT_EQ(r->value("size", json()), c.size);
  }
  // The page object declares the length of JSON arguments as well.
  auto padded = b().call_from_page("vorna-body", "tv_skin_file", {{"pad", std::string(kCap, 'x')}});
  EXPECT_EQ(error_of(padded), over);
  EXPECT_EQ(handled() - before, 2u) << "only the bodies taken reach the handler";
  app().set_command_names({});
}

// ---- the opener and notifications --------------------------------------------------------------

TEST_P(Contract, APageOpensWebAndMailAddressesThroughTheDesktopAndNothingElse) {
  if (auto why = b().missing_service("opener"); !why.empty()) GTEST_SKIP() << why;
  b().open("vorna-opener", "/index.html");
  // The handler gets the normalised address: a space becomes %20, scheme and host turn to lower
  // case, and port 80 is dropped because it is the default for http. Shell characters must arrive
  // as they are, as plain text. A path without a scheme is refused like a scheme that is not
  // allowed.
  const struct {
    const char* url;
    const char* opened;  // what the default handler gets; nullptr: refused
  } cases[] = {
      {"https://example.com/a b?q=1", "https://example.com/a%20b?q=1"},
      // What a shell would run if the address went through one.
      {"https://example.com/;touch${IFS}pwned&x=$(id)",
       "https://example.com/;touch${IFS}pwned&x=$(id)"},
      {"mailto:desk@example.com", "mailto:desk@example.com"},
      {"HTTP://Example.COM:80/x", "http://example.com/x"},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"app://localhost/app/", nullptr},
      {"/app/solo", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = b().call_from_page("vorna-opener", "plugin:opener|open_url", json{{"url", c.url}});
    if (!c.opened) {
      // Only the start of the text is fixed. The reason after the colon may differ between
      // backends.
      EXPECT_TRUE(error_of(r).starts_with(std::string("cannot open ") + c.url + ": "))
          << error_of(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json());
    expected.push_back(c.opened);
    // One at a time, so the order the handler saw is the order asked.
    EXPECT_TRUE(eventually([&] { return b().opened_urls().size() == expected.size(); }));
  }
  // An address opened after all the others is the next one the handler gets: none of the refused
  // ones came in before it.
  const char* last = "https://example.com/after-all";
  ASSERT_TRUE(b().call_from_page("vorna-opener", "plugin:opener|open_url", json{{"url", last}}));
  expected.push_back(last);
  // Waits for at least the expected number. Had a refused address reached the handler as well, the
  // wait would still end and the exact comparison that follows would fail.
  EXPECT_TRUE(eventually([&] { return b().opened_urls().size() >= expected.size(); }));
  EXPECT_EQ(b().opened_urls(), expected);
}

TEST_P(Contract, APageRevealsAnItemThatExistsAndOnlyThat) {
  if (auto why = b().missing_service("file manager"); !why.empty()) GTEST_SKIP() << why;
  b().open("vorna-reveal", "/index.html");
  // The random part keeps runs at the same time, and leftovers of an aborted one, apart. The
  // assertion after it insists on a new folder, since create_directory() answers false for one
  // that exists.
  const std::string folder = (std::filesystem::temp_directory_path() /
                              ("vorna-contract-" + std::to_string(std::random_device{}())))
                                 .string();
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::string file = folder + "/levels export.csv";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the page asks for it. The space in its name checks that the path survives whatever encoding
  // the file manager's interface needs.
  std::ofstream(file) << "1,2\n";
  auto shown =
      b().call_from_page("vorna-reveal", "plugin:opener|reveal_item_in_dir", json{{"path", file}});
  ASSERT_TRUE(shown) << shown.error();
  // The folder exists and only the file is absent, so opening the folder in its place would be
  // wrong: the page has to get the error.
  auto missing = b().call_from_page("vorna-reveal", "plugin:opener|reveal_item_in_dir",
                                    json{{"path", folder + "/gone.csv"}});
  EXPECT_EQ(error_of(missing), "cannot reveal " + folder + "/gone.csv: no such file or folder");
  // An item revealed after the missing one is the next one the file manager gets.
  std::string later = folder + "/later.csv";
  std::ofstream(later) << "3,4\n";
  ASSERT_TRUE(b().call_from_page("vorna-reveal", "plugin:opener|reveal_item_in_dir",
                                 json{{"path", later}}));
  EXPECT_TRUE(eventually([&] { return b().revealed_items().size() >= 2; }));
  EXPECT_EQ(b().revealed_items(), (std::vector<std::string>{file, later}));
  std::filesystem::remove_all(folder);
}

TEST_P(Contract, APageNotificationIsShownAndAClickOnItReachesTheHandler) {
  if (auto why = b().missing_service("notifications"); !why.empty()) GTEST_SKIP() << why;
  b().open("vorna-notes", "/index.html");
  auto call = [&](const char* command, const json& args = json::object()) {
    return b().call_from_page("vorna-notes", command, args);
  };
  const json note = {{"options", {{"title", "Price alert"}, {"body", "BTC crossed 100k"}}}};

  // No notification service: nothing can be shown, and the page is told so.
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value_or("error"), false);
  EXPECT_EQ(call("plugin:notification|request_permission").value_or("error"), "denied");
  EXPECT_TRUE(error_of(call("plugin:notification|notify", note))
                  .starts_with("the notification could not be shown: "))
      << error_of(call("plugin:notification|notify", note));

  b().notification_service(true);
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value_or("error"), true);
  EXPECT_EQ(call("plugin:notification|request_permission").value_or("error"), "granted");
  auto shown = call("plugin:notification|notify", note);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, json());
  // Showing a notification must not by itself count as a click. Read here, before the first click,
  // the list has to be empty.
  EXPECT_TRUE(b().notification_clicks().empty());

  // A click names the window whose page sent the notification, or none for the app's own. Each
  // is clicked while it is the one up (a later one may take an earlier one's place).
  b().click_notification(0);
  EXPECT_TRUE(eventually([&] { return b().notification_clicks().size() == 1; }));
  auto own = app().notify("Export done", "levels.csv");
  ASSERT_TRUE(own) << own.error();
  // The list keeps both entries in the order shown, even after the first was clicked, so index 1
  // below is the app's own notification.
  EXPECT_EQ(b().notifications(),
            (std::vector<std::string>{"Price alert|BTC crossed 100k", "Export done|levels.csv"}));
  b().click_notification(1);
  EXPECT_TRUE(eventually([&] { return b().notification_clicks().size() == 2; }));
  EXPECT_EQ(b().notification_clicks(), (std::vector<std::string>{"vorna-notes", ""}));

  // Permission follows the service at each call: after a grant the answer must return to false
  // once the service is gone, so an earlier answer may not be kept.
  b().notification_service(false);
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value_or("error"), false);
  EXPECT_TRUE(error_of(app().notify("Export done", "levels.csv"))
                  .starts_with("the notification could not be shown: "));
}

// Registers the suite with the factory of whichever backend is linked in. The name function
// ignores its argument, which works because there is a single value: test names within a suite
// must be unique. gtest accepts only letters, digits and underscores there, so kBackendName is
// limited to those.
INSTANTIATE_TEST_SUITE_P(Backend, Contract, testing::Values(&make_backend),
                         [](const testing::TestParamInfo<BackendFactory>&) {
                           return std::string(kBackendName);
                         });

}  // namespace
}  // namespace vorna::contract
