/*
 * Shows a balloon by lending it a notification-area icon and turns the area's callbacks into one
 * click report. show() adds the icon or changes the one that is up, and handle() takes it away
 * again when the balloon ends. Both go by `added`, so every path that adds or loses the icon has
 * to keep that flag true to the taskbar.
 */
#include "desktop/windows/notifier.h"

#include "desktop/windows/icon.h"
#include "desktop/windows/message_window.h"

namespace vorna::desktop::windows {

namespace {

constexpr UINT kIconId = 1;

}  // namespace

// make_window_for() stores this object's address in the window's handler, so the state stays on
// the heap and only its unique_ptr moves.
struct Notifier::State {
  std::string app_name;
  Clicked clicked;
  Diagnostics diag;
  UniqueIcon icon;
  std::unique_ptr<MessageWindow> window;
  UINT taskbar_created = 0;
  bool added = false;
  std::string label;  // the balloon's that is up

  NOTIFYICONDATAW data() const {
    return notify_icon_data(window->hwnd(), kIconId, kCallbackMessage);
  }
  void remove() {
    if (!added) return;
    NOTIFYICONDATAW d = data();
    ::Shell_NotifyIconW(NIM_DELETE, &d);
    added = false;
  }
  bool show(const std::string& title, const std::string& body) {
    NOTIFYICONDATAW d = data();
    d.uFlags |= NIF_ICON | NIF_TIP | NIF_INFO;
    d.hIcon = icon.get();
    copy_field(d.szTip, app_name);
    copy_field(d.szInfoTitle, title);
    // A balloon without a body is not shown.
    copy_field(d.szInfo, body.empty() ? std::string(" ") : body);
    d.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    d.hBalloonIcon = icon.get();
    // A balloon still up is replaced in place, since NIM_ADD fails for an id that is already
    // there.
    if (added) return ::Shell_NotifyIconW(NIM_MODIFY, &d);
    if (!::Shell_NotifyIconW(NIM_ADD, &d)) return false;
    added = true;
    // Version 4 puts the event in LOWORD(lparam), where handle() reads it. The setting belongs to
    // the icon, so each NIM_ADD needs it anew.
    d.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &d);
    return true;
  }
  std::optional<LRESULT> handle(UINT message, WPARAM, LPARAM lparam) {
    if (message == kCallbackMessage) {
      switch (LOWORD(lparam)) {
        case NIN_BALLOONUSERCLICK: {
          if (!added) break;  // a late click of a balloon that went
          remove();
          // Icon, handler and label are dealt with before the call, so a callback that sends a new
          // balloon keeps its icon and label.
          auto on_click = clicked;
          std::string was = std::move(label);
          if (on_click) on_click(was);
          break;
        }
        case NIN_BALLOONTIMEOUT:
        case NIN_BALLOONHIDE:
          remove();
          break;
        default:
          break;
      }
      return 0;
    }
    // A restarted taskbar knows no icon of ours any more.
    if (taskbar_created && message == taskbar_created) {
      // Only the flag is cleared, so the next show() adds the icon afresh instead of changing one
      // that is gone.
      added = false;
      return 0;
    }
    return std::nullopt;
  }
};

Result<std::unique_ptr<Notifier>> Notifier::create(std::string app_name,
                                                   const std::string& icon_png, Clicked clicked,
                                                   Diagnostics diag) {
  auto s = std::make_unique<State>();
  auto icon = icon_from_png(icon_png, "the notification icon");
  if (!icon) return fail(icon.error());
  s->icon = std::move(*icon);
  s->app_name = std::move(app_name);
  s->clicked = std::move(clicked);
  s->diag = diag;
  if (auto made = make_window_for(*s, "notifications", std::move(diag)); !made)
    return fail(made.error());
  s->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  return std::unique_ptr<Notifier>(new Notifier(std::move(s)));
}

Notifier::Notifier(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Runs while the window still exists, because data() needs its handle.
Notifier::~Notifier() { s_->remove(); }

Status Notifier::send_now(const std::string& title, const std::string& body,
                          const std::string& label) {
  if (!s_->show(title, body))
    return fail("the notification could not be shown: the notification area did not take it");
  // Set only on success: after a refused replacement, a click on the old balloon still reports the
  // old label.
  s_->label = label;
  return ok();
}

void Notifier::send(const std::string& title, const std::string& body, const std::string& label,
                    std::function<void(Status)> done) {
  Status status = send_now(title, body, label);
  s_->window->post([done = std::move(done), status = std::move(status)] {
    if (done) done(status);
  });
}

bool Notifier::available() {
  // The probe below has the real icon's id, so it would be refused while that icon is up.
  if (s_->added) return true;
  if (!::FindWindowW(L"Shell_TrayWnd", nullptr)) return false;
  NOTIFYICONDATAW probe = s_->data();
  probe.uFlags |= NIF_STATE;
  probe.dwState = probe.dwStateMask = NIS_HIDDEN;
  if (!::Shell_NotifyIconW(NIM_ADD, &probe)) return false;
  ::Shell_NotifyIconW(NIM_DELETE, &probe);
  return true;
}

bool Notifier::showing() const { return s_->added; }

HWND Notifier::window() const { return s_->window->hwnd(); }

}  // namespace vorna::desktop::windows
