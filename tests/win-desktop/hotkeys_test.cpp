// Global shortcuts under Wine: registered with the system, refused when this app or another
// holds the combination, pressed and released through the system's own keyboard input.
#include "desktop/windows/hotkeys.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/accelerator.h"
#include "pump.h"
#include "services_fixtures.h"

namespace vorna::desktop::windows {
namespace {

Shortcut shortcut(const char* text) { return parse_accelerator(text).value(); }

struct Event {
  Shortcut shortcut;
  ShortcutState state;
};

// Key input as the keyboard gives it, through the system (the server sees hotkeys in it).
void key(UINT vk, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = static_cast<WORD>(vk);
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  ASSERT_EQ(::SendInput(1, &input, sizeof input), 1u);
}

TEST(WinHotkeys, KeyNamesAreVirtualKeys) {
  struct Case {
    const char* key;
    std::optional<UINT> vk;
  } cases[] = {
      {"A", 'A'},
      {"Z", 'Z'},
      {"0", '0'},
      {"9", '9'},
      {"F1", VK_F1},
      {"F10", VK_F10},
      {"F24", VK_F24},
      {"Space", VK_SPACE},
      {"Enter", VK_RETURN},
      {"PageUp", VK_PRIOR},
      {"PageDown", VK_NEXT},
      {"Escape", VK_ESCAPE},
      // Not names of the grammar.
      {"a", std::nullopt},
      {"F0", std::nullopt},
      {"F25", std::nullopt},
      {"F01", std::nullopt},
      {"F1x", std::nullopt},
      {"", std::nullopt},
      {"Esc", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(virtual_key(c.key), c.vk) << c.key;
  // Every key the grammar parses has a virtual key, each its own.
  std::set<UINT> seen;
  for (const char* text : {"Tab", "Backspace", "Delete", "Insert", "Home", "End", "Up", "Down",
                           "Left", "Right", "Return", "Esc", "ArrowUp", "F13", "Space", "PageUp"}) {
    auto sc = parse_accelerator(std::string("Ctrl+") + text);
    ASSERT_TRUE(sc) << text;
    auto vk = virtual_key(sc->key);
    ASSERT_TRUE(vk) << text;
    seen.insert(*vk);
  }
  EXPECT_EQ(seen.size(), 15u) << "ArrowUp and Up are one key, the others keys of their own";
}

TEST(WinHotkeys, ModifierBitsAreHotkeyFlags) {
  struct Case {
    const char* text;
    UINT flags;
  } cases[] = {
      {"A", MOD_NOREPEAT},
      {"Shift+A", MOD_NOREPEAT | MOD_SHIFT},
      {"Ctrl+A", MOD_NOREPEAT | MOD_CONTROL},
      {"Alt+A", MOD_NOREPEAT | MOD_ALT},
      {"Super+A", MOD_NOREPEAT | MOD_WIN},
      {"Ctrl+Shift+Alt+Super+A", MOD_NOREPEAT | MOD_CONTROL | MOD_SHIFT | MOD_ALT | MOD_WIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hotkey_modifiers(shortcut(c.text).modifiers), c.flags) << c.text;
}

TEST(WinHotkeys, PressedOnceWhileHeldAndReleasedWhenTheKeyGoesUp) {
  auto hotkeys = Hotkeys::create({});
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  std::vector<Event> events;
  const Shortcut sc = shortcut("Ctrl+Alt+F7");
  ASSERT_TRUE((*hotkeys)->add(sc, [&](const Shortcut& s, ShortcutState st) {
    events.push_back({s, st});
  }));

  key(VK_CONTROL, true);
  key(VK_MENU, true);
  key(VK_F7, true);
  ASSERT_TRUE(wintest::pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events[0].shortcut, sc);
  EXPECT_EQ(events[0].state, ShortcutState::Pressed);
  // Held: the key repeats, the shortcut is not pressed again, nor released (the input reached
  // the queue before SendInput returned; the mark comes behind it).
  key(VK_F7, true);
  key(VK_F7, true);
  ASSERT_TRUE(wintest::pump_pending());
  EXPECT_EQ(events.size(), 1u);

  key(VK_F7, false);
  ASSERT_TRUE(wintest::pump_until([&] { return events.size() == 2; }));
  EXPECT_EQ(events[1].state, ShortcutState::Released);
  key(VK_MENU, false);
  key(VK_CONTROL, false);

  // WM_HOTKEY of a registration that is gone (cleared meanwhile) reaches nobody.
  (*hotkeys)->clear();
  ::SendMessageW((*hotkeys)->window(), WM_HOTKEY, 1, 0);
  EXPECT_EQ(events.size(), 2u);
}

TEST(WinHotkeys, ACombinationTakenIsRefusedWithItsText) {
  auto hotkeys = Hotkeys::create({});
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  const Shortcut mine = shortcut("Ctrl+Shift+F8");
  ASSERT_TRUE((*hotkeys)->add(mine, [](const Shortcut&, ShortcutState) {}));
  auto again = (*hotkeys)->add(mine, [](const Shortcut&, ShortcutState) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the shortcut Ctrl+Shift+F8 is already registered");

  // Another holder of a combination: the system refuses ours.
  ASSERT_TRUE(::RegisterHotKey(nullptr, 77, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_F9));
  auto held = (*hotkeys)->add(shortcut("Ctrl+Alt+F9"), [](const Shortcut&, ShortcutState) {});
  ::UnregisterHotKey(nullptr, 77);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "the shortcut Ctrl+Alt+F9 is held by another program");

  // What clear() gives back, the system gives to others.
  (*hotkeys)->clear();
  EXPECT_TRUE(::RegisterHotKey(nullptr, 78, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_F8));
  ::UnregisterHotKey(nullptr, 78);
  EXPECT_TRUE((*hotkeys)->add(mine, [](const Shortcut&, ShortcutState) {}));
}

TEST(WinHotkeys, AThrowingHandlerIsReportedAndTheShortcutStaysUsable) {
  wintest::Lines diag;
  auto hotkeys = Hotkeys::create(diag.sink());
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  int pressed = 0, released = 0;
  ASSERT_TRUE((*hotkeys)->add(shortcut("Ctrl+Alt+F10"), [&](const Shortcut&, ShortcutState st) {
    if (st == ShortcutState::Released) ++released;
    if (st == ShortcutState::Pressed && ++pressed == 1) throw std::runtime_error("boom");
  }));
  for (int round = 0; round < 2; ++round) {
    key(VK_CONTROL, true);
    key(VK_MENU, true);
    key(VK_F10, true);
    ASSERT_TRUE(wintest::pump_until([&] { return pressed == round + 1; }));
    key(VK_F10, false);
    key(VK_MENU, false);
    key(VK_CONTROL, false);
    ASSERT_TRUE(wintest::pump_until([&] { return released == round + 1; }));
  }
  ASSERT_FALSE(diag.lines.empty());
  EXPECT_EQ(diag.lines[0], "the handler of Ctrl+Alt+F10 threw: boom");
}

}  // namespace
}  // namespace vorna::desktop::windows
