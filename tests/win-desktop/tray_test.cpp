// The tray icon against the stand-in taskbar: added, removed, added again when a taskbar
// announces itself; the callbacks of the notification area reaching the handlers.
#include "desktop/windows/tray.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_taskbar.h"
#include "pump.h"
#include "services_fixtures.h"
#include "win_fixtures.h"

namespace vorna::desktop::windows {
namespace {

using wintest::FakeTaskbar;
using wintest::kPng16;

TrayOptions options() {
  TrayOptions o;
  o.id = "main";
  o.tooltip = "Vorna";
  o.icon_png = kPng16;
  o.menu = {{"show", "Show", true}, {"update", "Updates & news", false}, {"quit", "Quit", true}};
  return o;
}

TEST(WinTray, MenuEntriesNumberTheItemsAndGreyTheDisabled) {
  struct Case {
    std::vector<TrayMenuItem> items;
    std::vector<MenuEntry> want;
  } cases[] = {
      {{}, {}},
      {{{"a", "Show", true}}, {{1, L"Show", MF_STRING}}},
      {{{"a", "Show", true}, {"b", "Later", false}, {"c", "Quit", true}},
       {{1, L"Show", MF_STRING}, {2, L"Later", MF_STRING | MF_GRAYED}, {3, L"Quit", MF_STRING}}},
      // An ampersand is a character, never a mnemonic.
      {{{"a", "Tips & tricks", true}}, {{1, L"Tips && tricks", MF_STRING}}},
      {{{"a", "Fenêtre", true}}, {{1, L"Fen\u00eatre", MF_STRING}}},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_entries(c.items), c.want);
}

TEST(WinTray, CallbackEventsAreClicks) {
  using B = MouseButton;
  using S = MouseButtonState;
  struct Case {
    UINT event;
    B button;
    S state;
    bool twice;
  } cases[] = {
      {WM_LBUTTONDOWN, B::Left, S::Down, false},    {WM_LBUTTONUP, B::Left, S::Up, false},
      {WM_LBUTTONDBLCLK, B::Left, S::Down, true},   {WM_RBUTTONDOWN, B::Right, S::Down, false},
      {WM_RBUTTONUP, B::Right, S::Up, false},       {WM_RBUTTONDBLCLK, B::Right, S::Down, true},
      {WM_MBUTTONDOWN, B::Middle, S::Down, false},  {WM_MBUTTONUP, B::Middle, S::Up, false},
      {WM_MBUTTONDBLCLK, B::Middle, S::Down, true},
  };
  for (const auto& c : cases) {
    auto click = tray_click(c.event);
    ASSERT_TRUE(click) << c.event;
    EXPECT_EQ(click->button, c.button) << c.event;
    EXPECT_EQ(click->state, c.state) << c.event;
    EXPECT_EQ(click->double_click, c.twice) << c.event;
  }
  for (UINT other :
       {UINT(WM_MOUSEMOVE), UINT(WM_CONTEXTMENU), UINT(NIN_SELECT), UINT(NIN_BALLOONUSERCLICK)})
    EXPECT_FALSE(tray_click(other)) << other;
}

TEST(WinTray, AddedWithItsTipAndIconAndRemovedAtTheEnd) {
  FakeTaskbar taskbar;
  HWND window = nullptr;
  {
    auto o = options();
    o.tooltip = std::string(200, 'x');  // more than the record holds
    auto tray = Tray::create(std::move(o), {});
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE((*tray)->shown());
    window = (*tray)->window();
    auto added = taskbar.calls(NIM_ADD);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].window, window);
    EXPECT_EQ(added[0].callback, Tray::kCallbackMessage);
    EXPECT_EQ(added[0].flags & (NIF_ICON | NIF_TIP | NIF_MESSAGE),
              UINT(NIF_ICON | NIF_TIP | NIF_MESSAGE));
    EXPECT_EQ(added[0].tip, std::string(127, 'x'));
    EXPECT_EQ(added[0].icon_width, 16u);
    EXPECT_EQ(added[0].icon_height, 16u);
    auto version = taskbar.calls(NIM_SETVERSION);
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].version, UINT(NOTIFYICON_VERSION_4));
    EXPECT_TRUE(taskbar.calls(NIM_DELETE).empty());
  }
  auto removed = taskbar.calls(NIM_DELETE);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].window, window);
  EXPECT_EQ(removed[0].id, taskbar.calls(NIM_ADD)[0].id);
}

TEST(WinTray, AddedAgainWhenATaskbarAnnouncesItself) {
  // No taskbar that takes icons at first: the tray is made, and not shown. (On a display Wine's
  // desktop has a notification area of its own; a refusing stand-in, found before it, is none.)
  FakeTaskbar none;
  none.set_accepting(false);
  auto tray = Tray::create(options(), {});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_FALSE((*tray)->shown());

  FakeTaskbar taskbar;
  const UINT created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // As the taskbar announces itself: to every top-level window.
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, created, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
  ASSERT_TRUE(wintest::pump_until([&] { return (*tray)->shown(); }));
  EXPECT_EQ(taskbar.calls(NIM_ADD).size(), 1u);

  // A restarted taskbar that refuses the icon: no longer shown; then one that takes it.
  taskbar.set_accepting(false);
  ::SendMessageW((*tray)->window(), created, 0, 0);
  EXPECT_FALSE((*tray)->shown());
  taskbar.set_accepting(true);
  ::SendMessageW((*tray)->window(), created, 0, 0);
  EXPECT_TRUE((*tray)->shown());
  EXPECT_EQ(taskbar.calls(NIM_ADD).size(), 3u);
}

TEST(WinTray, ClicksAndMenuCommandsReachTheHandlers) {
  FakeTaskbar taskbar;
  std::vector<TrayClick> clicks;
  std::vector<std::string> chosen;
  wintest::Lines diag;
  auto o = options();
  o.on_click = [&](const TrayClick& click) {
    clicks.push_back(click);
    if (click.double_click) throw std::runtime_error("double trouble");
  };
  o.on_menu = [&](const std::string& id) { chosen.push_back(id); };
  auto tray = Tray::create(std::move(o), diag.sink());
  ASSERT_TRUE(tray) << tray.error();
  HWND w = (*tray)->window();
  const UINT id = taskbar.calls(NIM_ADD).at(0).id;

  ::SendMessageW(w, Tray::kCallbackMessage, MAKEWPARAM(10, 20), MAKELPARAM(WM_LBUTTONDOWN, id));
  ::SendMessageW(w, Tray::kCallbackMessage, MAKEWPARAM(10, 20), MAKELPARAM(WM_LBUTTONUP, id));
  ::SendMessageW(w, Tray::kCallbackMessage, MAKEWPARAM(10, 20), MAKELPARAM(WM_MOUSEMOVE, id));
  ::SendMessageW(w, Tray::kCallbackMessage, MAKEWPARAM(10, 20), MAKELPARAM(WM_LBUTTONDBLCLK, id));
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0].state, MouseButtonState::Down);
  EXPECT_EQ(clicks[1].state, MouseButtonState::Up);
  EXPECT_TRUE(clicks[2].double_click);
  ASSERT_EQ(diag.lines.size(), 1u) << "the handler's throw is reported, and caught";
  EXPECT_NE(diag.lines[0].find("double trouble"), std::string::npos) << diag.lines[0];

  // The menu's commands are the items' places from 1; a disabled item's or an unknown one does
  // nothing.
  for (WPARAM command : {3, 2, 0, 4, 1}) ::SendMessageW(w, WM_COMMAND, command, 0);
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
}

// The tray's popup menu, once it is up (from another thread: the menu's own loop runs on the
// tray's): its items and their states, then the last one chosen from the keyboard.
struct MenuSeen {
  std::vector<std::string> texts;
  std::vector<bool> grayed;
};
MenuSeen choose_last_item() {
  MenuSeen seen;
  HWND popup = nullptr;
  if (!wintest::eventually([&] {
        popup = ::FindWindowW(L"#32768", nullptr);
        return popup && ::IsWindowVisible(popup);
      }))
    return seen;
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t text[64] = {};
    ::GetMenuStringW(menu, UINT(i), text, 64, MF_BYPOSITION);
    seen.texts.push_back(system::windows::narrow(text));
    seen.grayed.push_back(::GetMenuState(menu, UINT(i), MF_BYPOSITION) & MF_GRAYED);
  }
  // The menu's loop takes the keys of its thread's queue.
  ::PostMessageW(popup, WM_KEYDOWN, VK_END, 0);
  ::PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  return seen;
}

TEST(WinTray, TheMenuComesUpOnARightClickOrOnALeftOneWhenAskedAndItsChoiceIsReported) {
  FakeTaskbar taskbar;
  for (bool left : {false, true}) {
    std::vector<std::string> chosen;
    auto o = options();
    o.menu_on_left_click = left;
    o.on_menu = [&](const std::string& id) { chosen.push_back(id); };
    auto tray = Tray::create(std::move(o), {});
    ASSERT_TRUE(tray) << tray.error();
    MenuSeen seen;
    std::thread user([&] { seen = choose_last_item(); });
    // Sent: the menu's loop runs within it, until the user has chosen.
    ::SendMessageW((*tray)->window(), Tray::kCallbackMessage, MAKEWPARAM(100, 100),
                   MAKELPARAM(left ? WM_LBUTTONUP : WM_CONTEXTMENU, 1));
    user.join();
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Show", "Updates && news", "Quit"})) << left;
    EXPECT_EQ(seen.grayed, (std::vector<bool>{false, true, false})) << left;
    ASSERT_TRUE(wintest::pump_until([&] { return !chosen.empty(); })) << left;
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"}) << left;
  }
}

TEST(WinTray, AnIconThatIsNotAPngIsRefused) {
  for (std::string bytes : {std::string(), std::string("GIF89a"), kPng16.substr(1)}) {
    auto o = options();
    o.icon_png = bytes;
    auto tray = Tray::create(std::move(o), {});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "the tray icon is not a PNG image");
  }
}

}  // namespace
}  // namespace vorna::desktop::windows
