#include "desktop/windows/tray.h"

#include <windowsx.h>

#include "desktop/windows/icon.h"
#include "desktop/windows/message_window.h"

namespace vorna::desktop::windows {

namespace {

constexpr UINT kIconId = 1;

struct DestroyMenuFn {
  void operator()(HMENU menu) const { ::DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, DestroyMenuFn>;

}  // namespace

std::vector<MenuEntry> menu_entries(const std::vector<TrayMenuItem>& items) {
  std::vector<MenuEntry> out;
  UINT command = 1;
  for (const auto& item : items) {
    std::wstring text;
    for (wchar_t c : system::windows::widen(item.text)) {
      if (c == L'&') text += L'&';
      text += c;
    }
    out.push_back({command++, std::move(text), UINT(MF_STRING | (item.enabled ? 0 : MF_GRAYED))});
  }
  return out;
}

std::optional<TrayClick> tray_click(UINT event) {
  using B = MouseButton;
  using S = MouseButtonState;
  switch (event) {
    case WM_LBUTTONDOWN:
      return TrayClick{B::Left, S::Down, false};
    case WM_LBUTTONUP:
      return TrayClick{B::Left, S::Up, false};
    case WM_LBUTTONDBLCLK:
      return TrayClick{B::Left, S::Down, true};
    case WM_RBUTTONDOWN:
      return TrayClick{B::Right, S::Down, false};
    case WM_RBUTTONUP:
      return TrayClick{B::Right, S::Up, false};
    case WM_RBUTTONDBLCLK:
      return TrayClick{B::Right, S::Down, true};
    case WM_MBUTTONDOWN:
      return TrayClick{B::Middle, S::Down, false};
    case WM_MBUTTONUP:
      return TrayClick{B::Middle, S::Up, false};
    case WM_MBUTTONDBLCLK:
      return TrayClick{B::Middle, S::Down, true};
    default:
      return std::nullopt;
  }
}

struct Tray::State {
  TrayOptions options;
  Diagnostics diag;
  UniqueIcon icon;
  std::unique_ptr<MessageWindow> window;
  UINT taskbar_created = 0;
  bool shown = false;

  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW d = notify_icon_data(window->hwnd(), kIconId, kCallbackMessage);
    d.uFlags |= NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.hIcon = icon.get();
    copy_field(d.szTip, options.tooltip);
    return d;
  }
  void add() {
    NOTIFYICONDATAW d = data();
    shown = ::Shell_NotifyIconW(NIM_ADD, &d);
    if (!shown) return;
    d.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &d);
  }
  void show_menu(int x, int y) {
    UniqueMenu menu(::CreatePopupMenu());
    if (!menu) return diag("the tray's menu could not be made");
    for (const auto& e : menu_entries(options.menu))
      ::AppendMenuW(menu.get(), e.flags, e.command, e.text.c_str());
    // The menu closes when the user clicks elsewhere only while our window is in the foreground.
    ::SetForegroundWindow(window->hwnd());
    ::TrackPopupMenuEx(menu.get(), TPM_RIGHTBUTTON, x, y, window->hwnd(), nullptr);
    ::PostMessageW(window->hwnd(), WM_NULL, 0, 0);
  }
  void chose(UINT command) {
    if (command == 0 || command > options.menu.size()) return;
    const TrayMenuItem& item = options.menu[command - 1];
    if (!item.enabled || !options.on_menu) return;
    auto on_menu = options.on_menu;  // the handler may replace the options
    std::string id = item.id;
    on_menu(id);
  }
  void callback(WPARAM wparam, LPARAM lparam) {
    const UINT event = LOWORD(lparam);
    const int x = GET_X_LPARAM(wparam), y = GET_Y_LPARAM(wparam);
    if (auto click = tray_click(event); click && options.on_click) {
      auto on_click = options.on_click;
      on_click(*click);
    }
    if (event == WM_CONTEXTMENU || (event == WM_LBUTTONUP && options.menu_on_left_click))
      if (!options.menu.empty()) show_menu(x, y);
  }
  std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kCallbackMessage) {
      callback(wparam, lparam);
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      chose(LOWORD(wparam));
      return 0;
    }
    if (taskbar_created && message == taskbar_created) {
      add();
      return 0;
    }
    return std::nullopt;
  }
};

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, Diagnostics diag) {
  auto s = std::make_unique<State>();
  auto icon = icon_from_png(options.icon_png, "the tray icon");
  if (!icon) return fail(icon.error());
  s->icon = std::move(*icon);
  s->options = std::move(options);
  s->diag = diag;
  if (auto made = make_window_for(*s, "the tray", std::move(diag)); !made)
    return fail(made.error());
  s->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A process of lower integrity than the taskbar still hears it announce itself.
  ::ChangeWindowMessageFilterEx(s->window->hwnd(), s->taskbar_created, MSGFLT_ALLOW, nullptr);
  s->add();
  return std::unique_ptr<Tray>(new Tray(std::move(s)));
}

Tray::Tray(std::unique_ptr<State> state) : s_(std::move(state)) {}

Tray::~Tray() {
  NOTIFYICONDATAW d = notify_icon_data(s_->window->hwnd(), kIconId, kCallbackMessage);
  ::Shell_NotifyIconW(NIM_DELETE, &d);
}

bool Tray::shown() const { return s_->shown; }

HWND Tray::window() const { return s_->window->hwnd(); }

}  // namespace vorna::desktop::windows
