#include "desktop/windows/hotkeys.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "desktop/accelerator.h"
#include "desktop/windows/message_window.h"

namespace vorna::desktop::windows {

namespace {

constexpr UINT kPollMs = 30;

}  // namespace

std::optional<UINT> virtual_key(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    // The virtual keys of letters and digits are their upper-case ASCII codes.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return UINT(c);
    return std::nullopt;
  }
  if (key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (key[1] != '0' && n >= 1 && n <= 24) return UINT(VK_F1 + n - 1);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, UINT>, 15> kNamed{{
      {"Space", VK_SPACE},
      {"Enter", VK_RETURN},
      {"Tab", VK_TAB},
      {"Backspace", VK_BACK},
      {"Delete", VK_DELETE},
      {"Insert", VK_INSERT},
      {"Home", VK_HOME},
      {"End", VK_END},
      {"PageUp", VK_PRIOR},
      {"PageDown", VK_NEXT},
      {"Up", VK_UP},
      {"Down", VK_DOWN},
      {"Left", VK_LEFT},
      {"Right", VK_RIGHT},
      {"Escape", VK_ESCAPE},
  }};
  for (auto [name, vk] : kNamed)
    if (key == name) return vk;
  return std::nullopt;
}

UINT hotkey_modifiers(uint8_t modifiers) {
  UINT mods = MOD_NOREPEAT;
  if (modifiers & uint8_t(Modifier::Shift)) mods |= MOD_SHIFT;
  if (modifiers & uint8_t(Modifier::Control)) mods |= MOD_CONTROL;
  if (modifiers & uint8_t(Modifier::Alt)) mods |= MOD_ALT;
  if (modifiers & uint8_t(Modifier::Super)) mods |= MOD_WIN;
  return mods;
}

struct Hotkeys::State {
  struct Registration {
    int id = 0;
    Shortcut shortcut;
    UINT vk = 0;
    ShortcutHandler handler;
    bool held = false;
  };
  Diagnostics diag;
  std::unique_ptr<MessageWindow> window;
  std::vector<Registration> registrations;
  int next_id = 1;

  Registration* find(int id) {
    for (auto& r : registrations)
      if (r.id == id) return &r;
    return nullptr;
  }
  void report(const Registration& r, ShortcutState state) {
    auto handler = r.handler;  // the handler may clear the registrations
    Shortcut shortcut = r.shortcut;
    if (!handler) return;
    if (auto thrown = catch_all([&] { handler(shortcut, state); }))
      diag("the handler of " + to_string(shortcut) + " threw: " + *thrown);
  }
  std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_HOTKEY) {
      Registration* r = find(int(wparam));
      if (r && !r->held) {
        r->held = true;
        ::SetTimer(window->hwnd(), UINT_PTR(r->id), kPollMs, nullptr);
        report(*r, ShortcutState::Pressed);
      }
      return 0;
    }
    if (message == WM_TIMER) {
      Registration* r = find(int(wparam));
      if (!r || !r->held) {
        ::KillTimer(window->hwnd(), wparam);
        return 0;
      }
      if (::GetAsyncKeyState(int(r->vk)) & 0x8000) return 0;  // still down
      r->held = false;
      ::KillTimer(window->hwnd(), wparam);
      report(*r, ShortcutState::Released);
      return 0;
    }
    return std::nullopt;
  }
};

Result<std::unique_ptr<Hotkeys>> Hotkeys::create(Diagnostics diag) {
  auto s = std::make_unique<State>();
  s->diag = diag;
  if (auto made = make_window_for(*s, "global shortcuts", std::move(diag)); !made)
    return fail(made.error());
  return std::unique_ptr<Hotkeys>(new Hotkeys(std::move(s)));
}

Hotkeys::Hotkeys(std::unique_ptr<State> state) : s_(std::move(state)) {}

Hotkeys::~Hotkeys() { clear(); }

Status Hotkeys::add(const Shortcut& shortcut, ShortcutHandler handler) {
  for (const auto& r : s_->registrations)
    if (r.shortcut == shortcut) return fail(already_registered_text(shortcut));
  auto vk = virtual_key(shortcut.key);
  if (!vk)
    return fail("the shortcut " + to_string(shortcut) + " names a key Windows does not know");
  const int id = s_->next_id++;
  if (!::RegisterHotKey(s_->window->hwnd(), id, hotkey_modifiers(shortcut.modifiers), *vk)) {
    DWORD error = ::GetLastError();
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED) return fail(held_elsewhere_text(shortcut));
    return fail("the shortcut " + to_string(shortcut) +
                " could not be registered: " + system::windows::win_error_text(error));
  }
  s_->registrations.push_back({id, shortcut, *vk, std::move(handler), false});
  return ok();
}

void Hotkeys::clear() {
  for (const auto& r : s_->registrations) {
    ::UnregisterHotKey(s_->window->hwnd(), r.id);
    ::KillTimer(s_->window->hwnd(), UINT_PTR(r.id));
  }
  s_->registrations.clear();
}

HWND Hotkeys::window() const { return s_->window->hwnd(); }

}  // namespace vorna::desktop::windows
