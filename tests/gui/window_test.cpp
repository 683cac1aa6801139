// Windows and web views under a real window manager (openbox) and compositor (xcompmgr).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <future>
#include <thread>

#include "harness.h"

namespace vorna::test {
namespace {

using desktop::LogicalPosition;
using desktop::LogicalSize;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;
using desktop::Theme;
using desktop::WindowEventKind;
using nlohmann::json;
using support::steadily;

class Windows : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& label : app().window_labels()) (void)app().destroy(label);
    rec().update([] { rec().prevent_close.clear(); });
  }
  // Waits until the window is on screen (its first Resized after mapping).
  static void wait_mapped(const std::string& label) {
    ASSERT_TRUE(eventually([&] { return rec().event_count(label, WindowEventKind::Resized) > 0; }))
        << label << " never mapped";
  }
  // Whether the last focus event of `label` says gained.
  static bool has_focus(const std::string& label) {
    std::lock_guard lock(rec().mu);
    bool last = false;
    for (auto& e : rec().window_events)
      if (e.label == label && e.kind == WindowEventKind::Focused) last = e.focused;
    return last;
  }
  // Whether the window titled `title` is on screen as X sees it (mapped and viewable).
  static bool x_viewable(const std::string& title) {
    return sh("xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1").first == 0;
  }
  // The X geometry of the window titled `title`: "x y w h" as xdotool reports it.
  static std::string x_geometry(const std::string& title) {
    auto [rc, out] =
        sh("xdotool search --name '^" + title + "$' getwindowgeometry --shell 2>/dev/null");
    if (rc != 0) return "";
    std::string x, y, w, h;
    auto field = [&](const std::string& k) {
      auto at = out.find(k + "=");
      if (at == std::string::npos) return std::string();
      auto end = out.find('\n', at);
      return out.substr(at + k.size() + 1, end - at - k.size() - 1);
    };
    return field("X") + " " + field("Y") + " " + field("WIDTH") + " " + field("HEIGHT");
  }
};

// A close asked by App::close, and destroy() that does not ask, are the contract suite's; here the
// requests that come from the window manager and from the page.
TEST_F(Windows, CloseRequestsCanBePreventedWhicheverWayTheyCome) {
  enum class Via { WindowManager, Page };
  const struct {
    const char* label;
    Via via;
    bool prevent;
  } cases[] = {
      {"vorna-c3", Via::WindowManager, false},
      {"vorna-c4", Via::WindowManager, true},
      {"vorna-c5", Via::Page, false},
      {"vorna-c6", Via::Page, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    open_page(c.label, "/index.html");
    wait_mapped(c.label);
    if (c.prevent) rec().update([&] { rec().prevent_close.insert(c.label); });
    switch (c.via) {
      case Via::WindowManager:
        // Openbox closes the focused window on Alt+F4 with WM_DELETE_WINDOW.
        ASSERT_TRUE(app().set_focus(c.label));
        ASSERT_TRUE(eventually([&] {
          std::lock_guard lock(rec().mu);
          for (auto& e : rec().window_events)
            if (e.label == c.label && e.kind == WindowEventKind::Focused && e.focused) return true;
          return false;
        }));
        sh("xdotool key alt+F4");
        break;
      case Via::Page:
        ASSERT_TRUE(app().evaluate(c.label, "window.__VORNA__.window.close();"));
        break;
    }
    ASSERT_TRUE(eventually(
        [&] { return rec().event_count(c.label, WindowEventKind::CloseRequested) == 1; }));
    if (c.prevent) {
      // An allowed close destroys the window on the loop right after the handler answered: once
      // the loop has run a task queued after the request, a prevented one would have been done.
      support::on_loop(app(), [] {});
      EXPECT_TRUE(app().has_window(c.label));
      EXPECT_TRUE(app().is_visible(c.label).value_or(false));
      EXPECT_EQ(rec().event_count(c.label, WindowEventKind::Destroyed), 0u);
    } else {
      EXPECT_TRUE(eventually([&] { return !app().has_window(c.label); }));
      EXPECT_EQ(rec().event_count(c.label, WindowEventKind::Destroyed), 1u);
    }
  }
}

TEST_F(Windows, HideThenShowKeepsThePosition) {
  open_page("vorna-pos", "/index.html", true, [](desktop::WindowOptions& o) {
    o.position = LogicalPosition{310, 220};
  });
  wait_mapped("vorna-pos");
  std::string before;
  ASSERT_TRUE(eventually([&] { return !(before = x_geometry("vorna-pos")).empty(); }));
  auto p1 = app().outer_position("vorna-pos");
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, (PhysicalPosition{310, 220}));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(app().hide("vorna-pos"));
    EXPECT_FALSE(app().is_visible("vorna-pos").value_or(true));
    EXPECT_EQ(app().outer_position("vorna-pos").value_or(PhysicalPosition{}), *p1);
    // Shown again once the window manager has taken the window off the screen.
    ASSERT_TRUE(eventually([] { return !x_viewable("vorna-pos"); }));
    ASSERT_TRUE(app().show("vorna-pos"));
    EXPECT_TRUE(eventually([&] { return x_geometry("vorna-pos") == before; }))
        << x_geometry("vorna-pos") << " vs " << before;
    EXPECT_EQ(app().outer_position("vorna-pos").value_or(PhysicalPosition{}), *p1);
  }
  // A position set while hidden is where the window comes back.
  ASSERT_TRUE(app().hide("vorna-pos"));
  ASSERT_TRUE(app().set_position("vorna-pos", {150, 120}));
  ASSERT_TRUE(app().show("vorna-pos"));
  EXPECT_TRUE(eventually([&] {
    return app().outer_position("vorna-pos").value_or(PhysicalPosition{}) ==
           PhysicalPosition{150, 120};
  })) << app().outer_position("vorna-pos")->x
      << "," << app().outer_position("vorna-pos")->y << " " << x_geometry("vorna-pos");
  // set_focus on a hidden window leaves it off the screen as X sees it: once a window shown after
  // the call has the focus, the window manager has handled what the call asked of it.
  ASSERT_TRUE(app().hide("vorna-pos"));
  ASSERT_TRUE(eventually([] { return !x_viewable("vorna-pos"); }));
  ASSERT_TRUE(app().set_focus("vorna-pos"));
  open_page("vorna-later", "/index.html");
  EXPECT_TRUE(eventually([] { return has_focus("vorna-later"); }));
  EXPECT_FALSE(x_viewable("vorna-pos"));
}

// Sizes, positions, the minimum, centring, monitors' work areas, maximise, full screen, focus and
// the errors of a missing window are the contract suite's (on this backend too); here the one
// monitor is the virtual screen the display was started with.
TEST_F(Windows, TheOneMonitorIsTheVirtualScreen) {
  auto monitors = app().available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  const auto& m = monitors->front();
  EXPECT_EQ(m.size, (PhysicalSize{1600, 1000}));
  EXPECT_EQ(m.position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(m.scale_factor, 1.0);
  auto primary = app().primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ(**primary, m);
  open_page("vorna-geo", "/index.html");
  wait_mapped("vorna-geo");
  auto current = app().current_monitor("vorna-geo");
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(**current, m);
  EXPECT_EQ(app().scale_factor("vorna-geo").value_or(0), 1.0);
}

TEST_F(Windows, WebViewVisibilityReloadTitleAndAddress) {
  open_page("vorna-web", "/index.html?x=1");
  EXPECT_EQ(app().url("vorna-web").value_or(""), "app://localhost/index.html?x=1");
  {
    std::lock_guard lock(rec().mu);
    // The latest recorded load must carry the label and the full address, query included. The
    // braces limit the lock to this one read.
    EXPECT_EQ(rec().loads.back(),
              (std::pair<std::string, std::string>{"vorna-web", "app://localhost/index.html?x=1"}));
  }
  EXPECT_EQ(page_eval("vorna-web", "document.visibilityState")["value"], "visible");
  ASSERT_TRUE(app().set_webview_visible("vorna-web", false));
  EXPECT_TRUE(eventually(
      [] { return page_eval("vorna-web", "document.visibilityState")["value"] == "hidden"; }));
  EXPECT_TRUE(app().is_visible("vorna-web").value_or(false)) << "only the web view hides";
  ASSERT_TRUE(app().set_webview_visible("vorna-web", true));
  EXPECT_TRUE(eventually(
      [] { return page_eval("vorna-web", "document.visibilityState")["value"] == "visible"; }));

  // The marker lives only in the running page. After a real reload its type must be undefined,
  // while the address stays the same.
  ASSERT_TRUE(app().evaluate("vorna-web", "window.marker = 7;"));
  EXPECT_EQ(page_eval("vorna-web", "window.marker")["value"], 7);
  size_t loads = rec().load_count("vorna-web");
  ASSERT_TRUE(app().reload("vorna-web"));
  ASSERT_TRUE(eventually([&] { return rec().load_count("vorna-web") == loads + 1; }));
  EXPECT_EQ(page_eval("vorna-web", "typeof window.marker")["value"], "undefined");
  EXPECT_EQ(app().url("vorna-web").value_or(""), "app://localhost/index.html?x=1");

  // A window starts with its label as its title. The X lookups by label in the other tests rely on
  // this.
  EXPECT_EQ(app().title("vorna-web").value_or(""), "vorna-web");
  // Characters outside ASCII must come back unchanged.
  ASSERT_TRUE(app().set_title("vorna-web", "Ünïcode title"));
  EXPECT_EQ(app().title("vorna-web").value_or(""), "Ünïcode title");
}

TEST_F(Windows, ATransparentWindowShowsWhatIsBehindIt) {
  // Returns a function that sets up an undecorated window. It captures by value because the
  // parameters are gone by the time open_page calls it. Without a frame, the page starts exactly
  // at the window's position.
  auto plain = [](LogicalPosition at, LogicalSize size) {
    return [=](desktop::WindowOptions& o) {
      o.position = at;
      o.inner_size = size;
      o.decorations = false;
    };
  };
  open_page("vorna-green", "/solid.html", true, plain({100, 100}, {400, 300}));
  open_page("vorna-glass", "/transparent.html", true, [&](desktop::WindowOptions& o) {
    plain({200, 150}, {200, 150})(o);
    o.transparent = true;
    // Keeps the glass above the green window, so that its transparent area has something to show.
    o.always_on_top = true;
  });
  open_page("vorna-opaque", "/transparent.html", true, [&](desktop::WindowOptions& o) {
    plain({700, 150}, {200, 150})(o);
  });
  wait_mapped("vorna-glass");
  wait_mapped("vorna-opaque");
  std::string file = scratch_dir() + "/transparent.png";
  // Returns the colour of one screen pixel as the text that ImageMagick prints, for instance
  // srgb(0,0,255).
  auto pixel = [&](int x, int y) {
    return sh("convert " + file + " -format '%[pixel:p{" + std::to_string(x) + "," +
              std::to_string(y) + "}]' info:")
        .second;
  };
  // Inside the glass window: its blue box, then the green window behind its transparent page.
  // The same page in an opaque window paints its own background where the page is transparent.
  ASSERT_TRUE(eventually([&] {
    // A new screenshot is taken on every poll, since pages may paint after their windows are
    // mapped. The glass starts at (200, 150), so (210, 160) is 10 by 10 inside it and (350, 250)
    // is 150 by 100 inside. The points in the opaque window, which starts at (700, 150), have the
    // same offsets.
    sh("import -window root " + file);
    return pixel(210, 160) == "srgb(0,0,255)" && pixel(350, 250) == "srgb(0,255,0)" &&
           pixel(710, 160) == "srgb(0,0,255)" && pixel(850, 250) == "srgb(255,255,255)";
  })) << pixel(210, 160)
      << " " << pixel(350, 250) << " " << pixel(710, 160) << " " << pixel(850, 250);
  screenshot("windows-transparent");
}

// A theme has to arrive in three places: the ThemeChanged event, the frame's _GTK_THEME_VARIANT
// property and the page's colour scheme query.
TEST_F(Windows, ThemeReachesTheFrameAndThePage) {
  open_page("vorna-theme", "/index.html");
  wait_mapped("vorna-theme");
  auto xprop_of = [](const std::string& title) {
    return sh("xprop -id $(xdotool search --name '^" + title + "$' | head -n1) _GTK_THEME_VARIANT")
        .second;
  };
  auto variant = [&] { return xprop_of("vorna-theme"); };
  const std::string dark_query = "matchMedia('(prefers-color-scheme: dark)').matches";
  size_t changes = rec().event_count("vorna-theme", WindowEventKind::ThemeChanged);
  ASSERT_TRUE(app().set_theme("vorna-theme", Theme::Dark));
  // The event is counted straight after the call, so it must be recorded before set_theme returns.
  // The property and the page may follow later and are polled.
  EXPECT_EQ(rec().event_count("vorna-theme", WindowEventKind::ThemeChanged), changes + 1);
  EXPECT_TRUE(eventually([&] { return variant().find("\"dark\"") != std::string::npos; }))
      << variant();
  EXPECT_TRUE(eventually([&] { return page_eval("vorna-theme", dark_query)["value"] == true; }));
  ASSERT_TRUE(app().set_theme("vorna-theme", Theme::Light));
  EXPECT_EQ(rec().event_count("vorna-theme", WindowEventKind::ThemeChanged), changes + 2);
  EXPECT_TRUE(eventually([&] { return variant().find("\"light\"") != std::string::npos; }))
      << variant();
  EXPECT_TRUE(eventually([&] { return page_eval("vorna-theme", dark_query)["value"] == false; }));
  // Light again is no change.
  ASSERT_TRUE(app().set_theme("vorna-theme", Theme::Light));
  EXPECT_EQ(rec().event_count("vorna-theme", WindowEventKind::ThemeChanged), changes + 2);

  // A window that follows the system follows a change of the desktop's theme; the others stay.
  open_page("vorna-sys", "/index.html");
  wait_mapped("vorna-sys");
  ASSERT_TRUE(app().set_theme("vorna-sys", Theme::System));
  // Counted only after the switch to Theme::System, so that an event from the switch itself does
  // not matter.
  size_t sys_changes = rec().event_count("vorna-sys", WindowEventKind::ThemeChanged);
  // Changes the GTK setting in a posted task, because GTK belongs to its own thread, and waits for
  // it to finish. Setting a property notifies its listeners before g_object_set returns, so the
  // event counts can be checked at once. The wait also keeps the captured references alive.
  // Calling this from the thread that runs posted tasks would block for good.
  auto set_desktop_theme = [](const char* name) {
    std::promise<void> done;
    app().post([&] {
      g_object_set(gtk_settings_get_default(), "gtk-theme-name", name, nullptr);
      done.set_value();
    });
    done.get_future().wait();
  };
  set_desktop_theme("Adwaita-dark");
  EXPECT_EQ(rec().event_count("vorna-sys", WindowEventKind::ThemeChanged), sys_changes + 1);
  // vorna-theme has an explicit theme, so its count must not move with the desktop.
  EXPECT_EQ(rec().event_count("vorna-theme", WindowEventKind::ThemeChanged), changes + 2);
  EXPECT_TRUE(
      eventually([&] { return xprop_of("vorna-sys").find("\"dark\"") != std::string::npos; }));
  set_desktop_theme("Adwaita");
  EXPECT_EQ(rec().event_count("vorna-sys", WindowEventKind::ThemeChanged), sys_changes + 2);
  EXPECT_TRUE(
      eventually([&] { return xprop_of("vorna-sys").find("\"light\"") != std::string::npos; }));
}

TEST_F(Windows, SavedGeometryComesBackWithTheWindow) {
  open_page("vorna-keep", "/index.html", true, [](desktop::WindowOptions& o) {
    o.position = LogicalPosition{333, 222};
    o.inner_size = {444, 255};
  });
  wait_mapped("vorna-keep");
  // The position must have settled before it is saved, or an earlier one could end up in the saved
  // state.
  ASSERT_TRUE(eventually([] {
    return app().outer_position("vorna-keep").value_or(PhysicalPosition{}) ==
           PhysicalPosition{333, 222};
  }));
  ASSERT_TRUE(app().save_window_state());
  // Frees the label, since creating a second window with a label in use is refused.
  ASSERT_TRUE(app().destroy("vorna-keep"));
  // Created again with other defaults and hidden: the saved geometry is there before it shows.
  open_page("vorna-keep", "/index.html", false, [](desktop::WindowOptions& o) {
    o.inner_size = {300, 200};
  });
  // Checked without polling: 444 by 255 must already have replaced the requested 300 by 200 while
  // the window is hidden.
  EXPECT_EQ(app().inner_size("vorna-keep").value_or(PhysicalSize{}), (PhysicalSize{444, 255}));
  EXPECT_EQ(app().outer_position("vorna-keep").value_or(PhysicalPosition{}),
            (PhysicalPosition{333, 222}));
  ASSERT_TRUE(app().show("vorna-keep"));
  EXPECT_TRUE(eventually([] {
    return app().outer_position("vorna-keep").value_or(PhysicalPosition{}) ==
           PhysicalPosition{333, 222};
  }));
}

TEST_F(Windows, EveryWindowCarriesTheAppsIconInTheSizesPanelsAskFor) {
  open_page("vorna-icon", "/index.html");
  wait_mapped("vorna-icon");
  auto icons = [] {
    // The -len option sets how much of the property xprop may read. It has to be large, as the 256
    // by 256 icon alone holds 65,536 pixels.
    return sh("xprop -id $(xdotool search --name '^vorna-icon$' | head -n1) -len 4000000 "
              "_NET_WM_ICON")
        .second;
  };
  EXPECT_TRUE(eventually([&] { return icons().find("Icon (") != std::string::npos; })) << icons();
  // One snapshot serves all the sizes, so the loop does not run the tools again for each.
  std::string text = icons();
  for (int size : {16, 32, 48, 128, 256}) {
    std::string n = std::to_string(size);
    EXPECT_NE(text.find("Icon (" + n + " x " + n + ")"), std::string::npos) << n;
  }
}

TEST_F(Windows, CreationOptionsReachTheWindowManager) {
  auto xprop = [](const std::string& title, const std::string& prop) {
    return sh("xprop -id $(xdotool search --name '^" + title + "$' | head -n1) " + prop).second;
  };
  open_page("vorna-plain", "/index.html", true, [](desktop::WindowOptions& o) {
    o.decorations = false;
    o.always_on_top = true;
    o.resizable = false;
    o.position = LogicalPosition{50, 60};
  });
  wait_mapped("vorna-plain");
  EXPECT_TRUE(eventually([&] {
    return xprop("vorna-plain", "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << xprop("vorna-plain", "_NET_WM_STATE");
  std::string hints = xprop("vorna-plain", "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 400 by 300"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 400 by 300"), std::string::npos) << hints;
  EXPECT_EQ(app().outer_size("vorna-plain").value_or(PhysicalSize{}), (PhysicalSize{400, 300}))
      << "no frame around an undecorated window";
  EXPECT_EQ(app().outer_position("vorna-plain").value_or(PhysicalPosition{}),
            (PhysicalPosition{50, 60}));

  // Not maximisable: the Motif hints name the functions the window manager may offer, without
  // maximise (openbox itself keeps its maximise button whatever the hints say).
  open_page("vorna-nomax", "/index.html", true,
            [](desktop::WindowOptions& o) { o.maximizable = false; });
  wait_mapped("vorna-nomax");
  std::string motif = xprop("vorna-nomax", "_MOTIF_WM_HINTS");
  unsigned flags = 0, functions = 0;
  ASSERT_EQ(
      std::sscanf(motif.c_str(), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = %x, %x", &flags, &functions),
      2)
      << motif;
  EXPECT_TRUE(flags & 1) << motif;              // functions given
  EXPECT_FALSE(functions & 0x01) << motif;      // not "all but"
  EXPECT_FALSE(functions & 0x10) << motif;      // no maximise
  EXPECT_EQ(functions & 0x2e, 0x2eu) << motif;  // resize, move, minimise, close
  EXPECT_NE(xprop("vorna-plain", "_NET_WM_ALLOWED_ACTIONS").find("_NET_WM_ACTION_CLOSE"),
            std::string::npos);

  // focus = false: shown without taking the focus from the focused window.
  ASSERT_TRUE(app().set_focus("vorna-nomax"));
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(rec().mu);
    for (auto& e : rec().window_events)
      if (e.label == "vorna-nomax" && e.kind == WindowEventKind::Focused && e.focused) return true;
    return false;
  }));
  open_page("vorna-quiet", "/index.html", true, [](desktop::WindowOptions& o) { o.focus = false; });
  wait_mapped("vorna-quiet");
  open_page("vorna-eager", "/index.html");
  EXPECT_TRUE(eventually([] {
    std::lock_guard lock(rec().mu);
    for (auto& e : rec().window_events)
      if (e.label == "vorna-eager" && e.kind == WindowEventKind::Focused && e.focused) return true;
    return false;
  })) << "a window with focus = true takes the focus when shown";
  // The window manager handled the quiet window's mapping before the eager one's: had it given
  // the quiet one the focus, that event would have come first.
  {
    std::lock_guard lock(rec().mu);
    for (auto& e : rec().window_events)
      EXPECT_FALSE(e.label == "vorna-quiet" && e.kind == WindowEventKind::Focused && e.focused);
  }
}

TEST_F(Windows, PagesActOnTheirOwnWindow) {
  open_page("vorna-self", "/index.html", false);
  open_page("vorna-other", "/index.html");
  wait_mapped("vorna-other");
  // Calls a window function from inside vorna-self's page. No label is passed, so the call must
  // find its window by the page it came from.
  auto act = [](const std::string& call) {
    return page_eval("vorna-self", "window.__VORNA__.window." + call + "()");
  };
  // The page runs while its window is still hidden, so it can show itself. A null value means that
  // the call finished without returning anything.
  EXPECT_EQ(act("show"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return app().is_visible("vorna-self").value_or(false); }));
  wait_mapped("vorna-self");
  EXPECT_EQ(act("toggleMaximize"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return app().is_maximized("vorna-self").value_or(false); }));
  EXPECT_EQ(act("toggleMaximize"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return !app().is_maximized("vorna-self").value_or(true); }));
  ASSERT_TRUE(app().set_focus("vorna-other"));
  EXPECT_EQ(act("setFocus"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] {
    std::lock_guard lock(rec().mu);
    // Walks backwards to the most recent focus gain, because both windows may have gained it
    // earlier and only the latest tells who has it now.
    for (auto it = rec().window_events.rbegin(); it != rec().window_events.rend(); ++it)
      if (it->kind == WindowEventKind::Focused && it->focused) return it->label == "vorna-self";
    return false;
  }));
  EXPECT_EQ(act("minimize"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return app().is_minimized("vorna-self").value_or(false); }));
  // The other window must be untouched by what vorna-self did to itself.
  EXPECT_FALSE(app().is_minimized("vorna-other").value_or(true));
  EXPECT_TRUE(app().is_visible("vorna-other").value_or(false));
}

TEST_F(Windows, APageMovesItsWindowByDragging) {
  open_page("vorna-drag", "/drag.html", true, [](desktop::WindowOptions& o) {
    o.position = LogicalPosition{200, 200};
    o.decorations = false;
  });
  wait_mapped("vorna-drag");
  ASSERT_TRUE(eventually([] {
    return app().outer_position("vorna-drag").value_or(PhysicalPosition{}) ==
           PhysicalPosition{200, 200};
  }));
  // Pressed at (300, 300), the page asks for the drag, and the window manager starts the move
  // some time later: the pointer goes right a pixel at a time until the window follows it.
  sh("xdotool mousemove 300 300 mousedown 1");
  const auto at = [] { return app().outer_position("vorna-drag").value_or(PhysicalPosition{}); };
  int pointer_x = 300;
  ASSERT_TRUE(eventually([&] {
    sh("xdotool mousemove " + std::to_string(++pointer_x) + " 300");
    return at().x != 200;
  })) << "the window never followed the pointer";
  // Once it has caught up with the pointer, the window is as far from its start as the pointer is
  // from where the move began; released at (400, 360), it ends that far from the release.
  ASSERT_TRUE(steadily(
      [&, last = PhysicalPosition{}]() mutable {
        const PhysicalPosition now = at();
        const bool still = now == last;
        last = now;
        return still;
      },
      200ms));
  const PhysicalPosition following = at();
  EXPECT_EQ(following.y, 200) << "the pointer moved only sideways";
  sh("xdotool mousemove 350 330 mousemove 400 360 mouseup 1");
  const PhysicalPosition released{following.x + 400 - pointer_x, 260};
  EXPECT_TRUE(eventually([&] { return at() == released; }))
      << at().x << "," << at().y << " instead of " << released.x << "," << released.y;
}

}  // namespace
}  // namespace vorna::test
