// The tray item on the session bus, driven the way a panel drives it: gdbus calls to the item and
// to its menu, and a StatusNotifierWatcher it must register with. One tray per app: the first case
// creates it, the next one follows it as watchers and hosts come and go (and creates it without a
// watcher when run alone).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include "fake_bus.h"
#include "harness.h"

namespace vorna::test {
namespace {

using desktop::MouseButton;
using desktop::MouseButtonState;
using desktop::TrayClick;

// A 2 x 1 PNG: opaque red, then half-transparent blue.
std::string two_pixel_png() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const guchar data[8] = {255, 0, 0, 255, 0, 0, 255, 128};
  std::copy(data, data + 8, px);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// A watcher that declares the registration alone.
constexpr const char* kBareWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)";

std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

// A watcher as a panel runs it: it takes items and tells whether a host (the panel that shows
// them) is registered, by its property and its signals.
class Watcher {
 public:
  explicit Watcher(bool host)
      : host_(host),
        service_(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
            [](const std::string&, GVariant*) -> GVariant* { return nullptr; },
            [this](const std::string& property) -> GVariant* {
              if (property != "IsStatusNotifierHostRegistered") return nullptr;
              return g_variant_new_boolean(host_.load());
            }) {}
  bool owned() const { return service_.owned(); }
  bool took_item() {
    auto calls = service_.calls();
    return std::find(calls.begin(), calls.end(),
                     "RegisterStatusNotifierItem ('" + item_name() + "',)") != calls.end();
  }
  bool was_asked_for_host() {
    auto calls = service_.calls();
    return std::count(calls.begin(), calls.end(), "Get IsStatusNotifierHostRegistered") > 0;
  }
  // The host registers or leaves; the watcher says so with its own signal, or with
  // PropertiesChanged.
  void set_host(bool host, bool by_properties_changed) {
    host_ = host;
    if (by_properties_changed) {
      GVariantBuilder changed;
      g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                            g_variant_new_boolean(host));
      service_.emit(
          "org.freedesktop.DBus.Properties", "PropertiesChanged",
          g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierWatcher", &changed, nullptr));
    } else {
      service_.emit("org.kde.StatusNotifierWatcher",
                    host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                    nullptr);
    }
  }

 private:
  std::atomic<bool> host_;
  FakeBusService service_;
};

// The answer stays `want` for a while: for states that must not change by themselves.
bool stays(bool want) {
  for (int i = 0; i < 15; ++i) {
    if (app().tray_shown() != want) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Tray, ExportsTheItemAndItsMenuOverDBus) {
  FakeBusService watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kBareWatcherXml,
                         [](const std::string&, GVariant*) -> GVariant* { return nullptr; });
  ASSERT_TRUE(watcher.owned());

  std::mutex mu;
  std::vector<TrayClick> clicks;
  std::vector<std::string> items;
  desktop::TrayOptions o;
  o.id = "main";
  o.tooltip = "VORNA tip";
  o.menu = {{"open", "Open VORNA", true}, {"off", "Not now", false}, {"quit", "Quit", true}};
  o.on_click = [&](const TrayClick& c) {
    std::lock_guard lock(mu);
    clicks.push_back(c);
  };
  o.on_menu = [&](const std::string& id) {
    std::lock_guard lock(mu);
    items.push_back(id);
  };

  o.icon_png = "not a png";
  auto bad = app().create_tray(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("the tray icon is not a PNG image")) << bad.error();
  EXPECT_EQ(app().tray_bus_name(), "");

  EXPECT_FALSE(app().tray_shown()) << "no tray yet";

  o.icon_png = two_pixel_png();
  ASSERT_TRUE(app().create_tray(o));
  const std::string name = item_name();
  EXPECT_EQ(app().tray_bus_name(), name);
  EXPECT_EQ(error_of(app().create_tray(o)), "the tray icon exists already");
  ASSERT_TRUE(eventually([&] { return !watcher.calls().empty(); }));
  EXPECT_EQ(watcher.calls()[0], "RegisterStatusNotifierItem ('" + name + "',)");
  // This watcher does not say whether a host is there; one that runs is taken to have one.
  EXPECT_TRUE(eventually([] { return app().tray_shown(); }));

  const std::string item =
      "gdbus call --session --dest " + name + " --object-path /StatusNotifierItem ";
  auto prop = [&](const std::string& p) {
    return sh(item + "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + p)
        .second;
  };
  EXPECT_NE(
      prop("IconPixmap").find("(2, 1, [byte 0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])"),
      std::string::npos)
      << prop("IconPixmap");
  EXPECT_NE(prop("ToolTip").find("'VORNA tip'"), std::string::npos) << prop("ToolTip");
  EXPECT_NE(prop("Menu").find("'/MenuBar'"), std::string::npos) << prop("Menu");
  EXPECT_NE(prop("Id").find("'main'"), std::string::npos);
  EXPECT_NE(prop("Status").find("'Active'"), std::string::npos);

  // What a host sends for the user's clicks: Activate (left click) is the left button released,
  // SecondaryActivate (middle click) the middle one; each arrives once, never as a press or a
  // double click. A right click is ContextMenu, below: the menu, and no click.
  const auto seen = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : clicks)
      out.push_back(std::string(c.button == MouseButton::Left     ? "left"
                                : c.button == MouseButton::Middle ? "middle"
                                                                  : "right") +
                    (c.state == MouseButtonState::Up ? " up" : " down") +
                    (c.double_click ? " double" : ""));
    return out;
  };
  ASSERT_EQ(sh(item + "--method org.kde.StatusNotifierItem.Activate 10 20").first, 0);
  ASSERT_EQ(sh(item + "--method org.kde.StatusNotifierItem.SecondaryActivate 10 20").first, 0);
  ASSERT_EQ(sh(item + "--method org.kde.StatusNotifierItem.Activate 10 20").first, 0);
  ASSERT_TRUE(eventually([&] { return seen().size() >= 3; }));

  // The menu: its layout names the items; a click on an enabled item reaches on_menu with its id.
  const std::string menu = "gdbus call --session --dest " + name + " --object-path /MenuBar ";
  std::string layout = sh(menu + "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'").second;
  auto id_of = [&](const std::string& label) {
    std::smatch m;
    std::regex re("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    return std::regex_search(layout, m, re) ? m[1].str() : std::string();
  };
  ASSERT_FALSE(id_of("Quit").empty()) << layout;
  ASSERT_FALSE(id_of("Not now").empty()) << layout;
  EXPECT_NE(layout.find("'enabled': <false>"), std::string::npos) << layout;
  ASSERT_EQ(
      sh(menu + "--method com.canonical.dbusmenu.Event " + id_of("Not now") + " clicked '<0>' 0")
          .first,
      0);
  ASSERT_EQ(sh(menu + "--method com.canonical.dbusmenu.Event " + id_of("Quit") + " clicked '<0>' 0")
                .first,
            0);
  // The choice of Quit comes after everything sent before it: the clicks and the disabled item.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return std::find(items.begin(), items.end(), "quit") != items.end();
  }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"left up", "middle up", "left up"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(items, std::vector<std::string>{"quit"}) << "a click is not a menu choice";
  }

  // ContextMenu pops the menu up where the host asks; the keyboard picks the first item.
  // The keys go in once the menu is on screen (it holds the keyboard from before it shows).
  auto on_screen = [] {
    return sh("xdotool search --onlyvisible --class '.*' 2>/dev/null | wc -l").second;
  };
  const std::string windows_before = on_screen();
  ASSERT_EQ(sh(item + "--method org.kde.StatusNotifierItem.ContextMenu 300 300").first, 0);
  ASSERT_TRUE(eventually([&] { return on_screen() != windows_before; })) << "no menu came up";
  screenshot("tray-context-menu");
  sh("xdotool key Down Return");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return items.size() == 2 && items[1] == "open";
  }));
  EXPECT_EQ(seen().size(), 3u) << "the menu's host request and its choice are no clicks";
}

TEST(Tray, IsShownOnlyWhileAWatcherWithAHostHasTheItem) {
  if (app().tray_bus_name().empty()) {
    desktop::TrayOptions o;
    o.id = "main";
    o.icon_png = two_pixel_png();
    ASSERT_TRUE(app().create_tray(o));
  }
  // No watcher on the bus (the one of the case before has gone): nobody shows the item.
  ASSERT_TRUE(eventually([] { return !app().tray_shown(); }));
  EXPECT_TRUE(stays(false));

  {
    SCOPED_TRACE("a watcher that appears later, with a host");
    Watcher watcher(true);
    ASSERT_TRUE(watcher.owned());
    EXPECT_TRUE(eventually([&] { return watcher.took_item(); })) << "the item registers then";
    EXPECT_TRUE(eventually([] { return app().tray_shown(); }));
  }
  EXPECT_TRUE(eventually([] { return !app().tray_shown(); })) << "the watcher went away";

  struct Case {
    const char* how;
    bool by_properties_changed;
  };
  for (const Case& c : {Case{"by its signals", false}, Case{"by PropertiesChanged", true}}) {
    SCOPED_TRACE(std::string("a watcher without a host, told of hosts ") + c.how);
    Watcher watcher(false);
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(eventually([&] { return watcher.took_item() && watcher.was_asked_for_host(); }));
    EXPECT_TRUE(stays(false)) << "taken by a watcher that no host reads";
    watcher.set_host(true, c.by_properties_changed);
    EXPECT_TRUE(eventually([] { return app().tray_shown(); })) << "a host came";
    watcher.set_host(false, c.by_properties_changed);
    EXPECT_TRUE(eventually([] { return !app().tray_shown(); })) << "the host left";
  }
  EXPECT_TRUE(eventually([] { return !app().tray_shown(); }));
}

}  // namespace
}  // namespace vorna::test
