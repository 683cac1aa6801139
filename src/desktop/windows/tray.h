// The tray icon: Shell_NotifyIcon with a hidden window of its own that takes the notification
// area's callbacks (NOTIFYICON_VERSION_4) and the "TaskbarCreated" broadcast, after which the icon
// is added again (a restarted taskbar has forgotten it). Windows code only.
//
// Threads: the loop thread (the one that runs the window's messages) for everything; the options'
// callbacks run there, and what they throw is caught and reported through `diag`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/desktop.h"
#include "system/windows/win.h"

namespace vorna::desktop::windows {

// One entry of the tray's menu: its command (WM_COMMAND's id: the item's place from 1), text and
// MF_ flags (MF_STRING, MF_GRAYED for a disabled item).
struct MenuEntry {
  UINT command = 0;
  std::wstring text;
  UINT flags = 0;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
// The entries for `items`, in order. A text's "&" is kept as a literal ampersand ("&&"), as the
// items' texts name no mnemonics.
std::vector<MenuEntry> menu_entries(const std::vector<TrayMenuItem>& items);

// The click a notification-area callback event means (WM_LBUTTONDOWN, WM_RBUTTONUP,
// WM_MBUTTONDBLCLK, ...); nullopt for any other event.
std::optional<TrayClick> tray_click(UINT event);

class Tray {
 public:
  // The message the notification area sends the tray's window: LOWORD(lParam) the event, HIWORD
  // the icon's id, wParam the anchor's screen coordinates.
  static constexpr UINT kCallbackMessage = WM_APP + 0x101;

  // Adds the icon; a notification area that is not there (or refuses it) is no failure: shown()
  // says so, and the icon comes when a taskbar announces itself. Errors: "the tray icon is not a
  // PNG image", "the tray icon could not be made: <why>", "the window for the tray could not be
  // made: <why>".
  static Result<std::unique_ptr<Tray>> create(TrayOptions options, Diagnostics diag);
  ~Tray();  // removes the icon
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether the notification area took the icon: its last add (at create(), or after a
  // "TaskbarCreated") succeeded.
  bool shown() const;
  // The window the callbacks go to.
  HWND window() const;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorna::desktop::windows
