// Windows: creation, the window procedure, showing, hiding, focus, the theme, sizes, positions
// and monitors, and the window primitives of LoopApp.
#include <dwmapi.h>
#include <shellscalingapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>

#include "base/thread_rule.h"
#include "desktop/protocol.h"
#include "desktop/windows/frame.h"
#include "desktop/windows/impl.h"
#include "system/windows/win.h"

namespace vorna::desktop {

using system::windows::narrow;
using system::windows::widen;
using win::Window;

namespace {

constexpr wchar_t kWindowClass[] = L"VornaWindow";
// DWMWA_USE_IMMERSIVE_DARK_MODE (Windows 10 20H1 and later; older headers lack the name).
constexpr DWORD kDarkModeAttribute = 20;

// Rounds to the nearest pixel, halves away from zero: 101 at scale 1.5 is 151.5 and gives 152. A
// scale of 1 rounds without scaling.
int px(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

// 96 DPI is scale 1, so 144 gives 1.5. A DPI of zero, which Windows returns for an invalid window,
// counts as unscaled, so callers can divide by the result.
double dpi_scale(UINT dpi) { return dpi ? dpi / 96.0 : 1.0; }

double monitor_scale(HMONITOR m) {
  UINT x = 96, y = 96;
  if (!m || FAILED(::GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &x, &y))) return 1.0;
  return dpi_scale(x);
}

Monitor to_monitor(HMONITOR m) {
  MONITORINFOEXW info{};
  // The size tells Windows that this is the extended structure; without it the device name would
  // not be filled in.
  info.cbSize = sizeof info;
  ::GetMonitorInfoW(m, &info);
  Monitor out;
  out.name = narrow(info.szDevice);
  const RECT& r = info.rcMonitor;
  const RECT& wa = info.rcWork;
  out.position = {r.left, r.top};
  out.size = {r.right - r.left, r.bottom - r.top};
  out.work_position = {wa.left, wa.top};
  out.work_size = {wa.right - wa.left, wa.bottom - wa.top};
  out.scale_factor = monitor_scale(m);
  return out;
}

HMONITOR primary_handle() { return ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

// The window's outer rectangle as it is, or as it returns to when minimised (a minimised window
// sits off screen).
RECT outer_rect(const Window& w) {
  RECT r{};
  if (::IsIconic(w.hwnd)) {
    WINDOWPLACEMENT p{sizeof p};
    ::GetWindowPlacement(w.hwnd, &p);
    return p.rcNormalPosition;
  }
  ::GetWindowRect(w.hwnd, &r);
  return r;
}

// The monitor holding the centre of the outer rectangle, else the one it overlaps most.
HMONITOR monitor_handle(const Window& w) {
  // Null when the window lies on no monitor at all. Going fullscreen and centring then fall back
  // to the primary monitor, while window_monitor reports none.
  RECT r = outer_rect(w);
  POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  if (HMONITOR m = ::MonitorFromPoint(centre, MONITOR_DEFAULTTONULL)) return m;
  return ::MonitorFromRect(&r, MONITOR_DEFAULTTONULL);
}

DWORD style_of(const WindowOptions& o) {
  // Keeps this window's own painting, such as the background fill in WM_ERASEBKGND, from drawing
  // over its child windows.
  DWORD style = WS_CLIPCHILDREN;
  if (o.decorations) {
    style |= WS_OVERLAPPEDWINDOW;
    if (!o.resizable) style &= ~DWORD(WS_THICKFRAME);
    // Maximising is a resize too, so a window of fixed size loses the button even when maximizable
    // is set.
    if (!o.maximizable || !o.resizable) style &= ~DWORD(WS_MAXIMIZEBOX);
  } else {
    // No frame at all: the inner area is the whole window; the page moves and sizes it.
    style |= WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
    if (o.maximizable) style |= WS_MAXIMIZEBOX;
  }
  return style;
}

// The Window pointer handed to CreateWindowExW arrives with WM_NCCREATE and is kept in the
// window's user data. Messages before that, and those after WM_NCDESTROY has cleared it, get the
// default handling.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* w = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w || !w->impl) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // CreateWindowExW has not returned yet while these messages run, but the handlers already need
  // the handle.
  if (!w->hwnd) w->hwnd = hwnd;  // messages of the creation itself
  assert_on_loop();
  LRESULT result = 0;
  // An exception must not unwind through the system code that called this procedure. It is caught
  // here, reported, and the message gets the default handling instead.
  if (auto thrown = catch_all([&] { result = w->impl->window_proc(w, msg, wp, lp); })) {
    w->impl->diag("a window procedure threw: " + *thrown);
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
  return result;
}

ATOM window_class() {
  // Registered once, on first use. A failure is kept as zero for the life of the process, so later
  // calls do not try again.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&wc);
  }();
  return atom;
}

// The background colour a window shows until its page draws ("#rrggbb", checked by validate).
std::optional<COLORREF> background_of(const WindowOptions& o, bool dark) {
  // The dark colour is used just when the window is dark and one is given; otherwise the normal
  // one serves for both.
  const std::string& text = dark && !o.background_dark.empty() ? o.background_dark : o.background;
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  unsigned long v = std::strtoul(text.c_str() + 1, nullptr, 16);
  // The text holds red in its highest byte while a COLORREF holds it in the lowest, hence the
  // split: "#ff8000" reads as 0xff8000 and gives red 255, green 128, blue 0.
  return RGB((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

}  // namespace

// ---- Impl: windows ----------------------------------------------------------------------------

Window* WinApp::Impl::find(std::string_view label) {
  // The pointer found is good until WM_NCDESTROY erases the window from the list. Code that runs
  // handlers or is posted for later therefore keeps the label and looks the window up again.
  VORNA_THREAD_RULE(on_loop(), "Win32 windows are used on the loop thread only");
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

Window* WinApp::Impl::find(HWND hwnd) {
  for (auto& w : windows)
    if (w->hwnd == hwnd) return w.get();
  return nullptr;
}

Window* WinApp::Impl::find(ICoreWebView2* view) {
  // A window whose view is not made yet, or is already released, holds a null view, and a null
  // argument would match it.
  if (!view) return nullptr;
  for (auto& w : windows)
    if (w->view.get() == view) return w.get();
  return nullptr;
}

double WinApp::Impl::scale_of(Window* w) { return dpi_scale(::GetDpiForWindow(w->hwnd)); }

// Turns an inner size into the outer rectangle around it. The inner area starts at 0,0, so left
// and top come out zero or negative; callers use the differences, not the corners.
RECT WinApp::Impl::frame_around(Window* w, int width, int height) {
  RECT r{0, 0, width, height};
  const DWORD style = DWORD(::GetWindowLongPtrW(w->hwnd, GWL_STYLE));
  const DWORD ex = DWORD(::GetWindowLongPtrW(w->hwnd, GWL_EXSTYLE));
  ::AdjustWindowRectExForDpi(&r, style & ~DWORD(WS_VISIBLE), FALSE, ex, ::GetDpiForWindow(w->hwnd));
  return r;
}

// Gathered afresh on each call, so a change of DPI, maximised state or fullscreen counts from the
// next hit test on.
int WinApp::Impl::resize_band_of(Window* w) {
  win::FrameState state;
  state.frameless = !w->options.decorations;
  state.resizable = w->options.resizable;
  state.maximized = ::IsZoomed(w->hwnd) != FALSE;
  state.fullscreen = w->fullscreen;
  state.dpi = ::GetDpiForWindow(w->hwnd);
  return win::resize_band(state);
}

// Makes the window hidden, then sizes it, places it, restores saved state, starts its view and
// shows it last, so these steps are not seen on screen. Failures are reported up to the creation
// of the Win32 window; the results of later steps are not passed on.
Status WinApp::Impl::create_window(const WindowOptions& o) {
  if (!window_class())
    return fail("the window " + o.label +
                " could not be made: " + system::windows::win_error_text(::GetLastError()));
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  // Set before CreateWindowExW, because the window procedure gives a window without it nothing but
  // default handling.
  w->impl = this;
  w->label = o.label;
  w->options = o;
  w->url = o.url;
  w->style = style_of(o);
  w->ex_style = o.always_on_top ? WS_EX_TOPMOST : 0;
  // The DPI of the monitor it opens on, before it exists.
  double s = monitor_scale(primary_handle());
  // The position is rounded but not scaled here, since the scale is what this lookup is to find.
  if (o.position)
    s = monitor_scale(::MonitorFromPoint(POINT{px(o.position->x, 1), px(o.position->y, 1)},
                                         MONITOR_DEFAULTTOPRIMARY));
  // An inner size of 800 by 600 at scale 1.5 becomes 1200 by 900, and the frame is then added for
  // 144 DPI.
  RECT frame{0, 0, px(o.inner_size.width, s), px(o.inner_size.height, s)};
  ::AdjustWindowRectExForDpi(&frame, w->style, FALSE, w->ex_style, UINT(std::lround(s * 96)));
  HWND hwnd = ::CreateWindowExW(w->ex_style, kWindowClass, widen(o.title).c_str(), w->style, 0, 0,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), w);
  if (!hwnd) {
    const DWORD error = ::GetLastError();
    return fail("the window " + o.label + " could not be made: " +
                (error ? system::windows::win_error_text(error) : "its creation was refused"));
  }
  w->hwnd = hwnd;
  // The list takes the window over once its creation has succeeded; on the failure path above, the
  // local owner frees it.
  windows.push_back(std::move(owned));

  // The inner size again at the window's own DPI, now that it has one.
  self->set_window_inner_size(*w, o.inner_size);
  // Comes after the inner size, so that an initial size below the minimum is enlarged to it.
  if (o.min_inner_size) self->set_window_min_size(*w, o.min_inner_size);
  if (o.position)
    self->set_window_position(*w, *o.position);
  else
    (void)self->center_window(*w);
  // A window centred by default does not count as placed: until it is given a position or shown,
  // centring it again uses the primary monitor.
  w->placed = o.position.has_value();
  // Runs after the defaults above, so whatever it sets replaces them.
  if (state_store) state_store->restore(*self, o.label, o.decorations);
  start_view(w);
  // The restore's calls run the window's handlers, which may have closed it.
  w = find(o.label);
  if (w && o.visible) (void)show(w);
  return ok();
}

void WinApp::Impl::fire(Window* w, WindowEvent& ev) {
  std::string label = w->label;  // the handler may destroy `w`
  self->fire_window_event(label, ev);
}

// The event is dropped afterwards, so this form suits events whose answer is not read;
// request_close builds its own to see prevent_close.
void WinApp::Impl::fire(Window* w, WindowEventKind kind, bool focused) {
  WindowEvent ev{kind, focused, false};
  fire(w, ev);
}

void WinApp::Impl::request_close(Window* w) {
  std::string label = w->label;
  WindowEvent ev{WindowEventKind::CloseRequested, false, false};
  fire(w, ev);
  // The handler may have destroyed the window, and even opened another under the same label, so
  // the label must still lead to this very window.
  Window* still = find(label);
  if (!still || still != w || ev.prevent_close) return;
  destroy(w);
}

// The web view is closed and released while its parent window still exists. DestroyWindow delivers
// its messages before it returns, and WM_NCDESTROY frees the Window, so callers must not touch the
// pointer afterwards.
void WinApp::Impl::destroy(Window* w) {
  if (w->controller) w->controller->Close();
  w->controller.reset();
  w->view.reset();
  ::DestroyWindow(w->hwnd);  // WM_DESTROY reports Destroyed, WM_NCDESTROY lets the window go
}

Status WinApp::Impl::show(Window* w) {
  // Showing a visible window changes nothing: it neither takes the focus nor reports its geometry.
  if (::IsWindowVisible(w->hwnd)) return ok();
  const bool first = !w->ever_shown;
  w->ever_shown = true;
  // SW_SHOWNOACTIVATE alone does not keep a window manager (Wine on X) from handing the focus to
  // a window it maps: a window that is not to take the focus refuses activation until it is asked
  // for the focus or clicked.
  if (!w->options.focus) refuse_activation(w, true);
  int how = w->options.focus ? SW_SHOW : SW_SHOWNOACTIVATE;
  // Carries out a maximise that was asked for while the window was hidden. No show command both
  // maximises and leaves the window inactive, so without focus it is shown first and maximised by
  // the second call.
  if (w->pending_max) how = w->options.focus ? SW_SHOWMAXIMIZED : SW_SHOWNOACTIVATE;
  ::ShowWindow(w->hwnd, how);
  if (w->pending_max && !::IsZoomed(w->hwnd)) ::ShowWindow(w->hwnd, SW_MAXIMIZE);
  w->pending_max = false;
  // Forgetting the last report makes the first show send both Resized and Moved, whatever the
  // geometry was before.
  if (first) w->reported.known = false;
  if (w->options.focus) (void)focus(w);
  geometry_changed(w);
  return ok();
}

void WinApp::Impl::refuse_activation(Window* w, bool refuse) {
  // The flag mirrors the WS_EX_NOACTIVATE bit of the window, so both must change together, here.
  if (w->refusing_activation == refuse) return;
  w->refusing_activation = refuse;
  const LONG_PTR ex = ::GetWindowLongPtrW(w->hwnd, GWL_EXSTYLE);
  ::SetWindowLongPtrW(w->hwnd, GWL_EXSTYLE,
                      refuse ? ex | WS_EX_NOACTIVATE : ex & ~LONG_PTR(WS_EX_NOACTIVATE));
}

// A hidden or minimised window does not take the focus.
Status WinApp::Impl::focus(Window* w) {
  if (!::IsWindowVisible(w->hwnd)) return ok();
  refuse_activation(w, false);
  if (::IsIconic(w->hwnd)) {
    // The restore of unminimize_window is still waiting to run, so the wish is kept for it.
    // Unminimising and then focusing at once thus works; for a window that stays minimised the
    // request is dropped.
    if (w->restoring) w->focus_when_restored = true;
    return ok();
  }
  ::SetForegroundWindow(w->hwnd);
  ::SetActiveWindow(w->hwnd);
  ::SetFocus(w->hwnd);
  return ok();
}

// Resized and Moved come from a window on screen, after the call that caused them.
void WinApp::Impl::geometry_changed(Window* w) {
  // The window may be gone when this runs, so the label is captured, not the pointer. A burst of
  // calls posts several of these, but those that find nothing changed since the last report fire
  // nothing.
  post([this, label = w->label]() REQUIRES(kLoop) {
    Window* still = find(label);
    if (!still || !::IsWindowVisible(still->hwnd)) return;
    win::Reported now;
    now.known = true;
    now.minimized = ::IsIconic(still->hwnd);
    now.maximized = ::IsZoomed(still->hwnd);
    now.fullscreen = still->fullscreen;
    RECT r = outer_rect(*still);
    RECT client{};
    ::GetClientRect(still->hwnd, &client);
    now.x = r.left, now.y = r.top;
    // The client area of a minimised window says nothing about its real size, so the last reported
    // size is carried over; window_inner_size reads it too.
    now.width = now.minimized ? still->reported.width : client.right;
    now.height = now.minimized ? still->reported.height : client.bottom;
    // Stored before any event is fired, so that a handler that changes the geometry again is
    // compared with the new values.
    const win::Reported was = std::exchange(still->reported, now);
    const bool resized = !was.known || was.minimized != now.minimized ||
                         was.maximized != now.maximized || was.fullscreen != now.fullscreen ||
                         was.width != now.width || was.height != now.height;
    // A move from 100,100 to 140,100 at the same size fires Moved alone. Minimising fires Resized
    // and not Moved.
    const bool moved = !was.known || (!now.minimized && (was.x != now.x || was.y != now.y));
    if (resized) fire(still, WindowEventKind::Resized);
    // The Resized handler may have closed the window.
    if (moved && find(label) == still) fire(still, WindowEventKind::Moved);
  });
}

// The frame asks for its dark variant; pages follow the system's colour scheme.
void WinApp::Impl::apply_theme(Window* w) {
  // Any theme other than Dark counts as light here.
  const bool dark = w->theme == Theme::Dark;
  BOOL value = dark ? TRUE : FALSE;
  ::DwmSetWindowAttribute(w->hwnd, kDarkModeAttribute, &value, sizeof value);
  // The event follows the effective darkness, so setting Dark twice fires it once. It comes last
  // because its handler may destroy the window.
  if (w->dark != dark) {
    w->dark = dark;
    fire(w, WindowEventKind::ThemeChanged);
  }
}

LRESULT WinApp::Impl::window_proc(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = w->hwnd;
  switch (msg) {
    // Not passed on: the default handling would destroy the window even when a handler prevented
    // the close.
    case WM_CLOSE:
      request_close(w);
      return 0;
    // The window is still in the list here, so a handler can still find it by its label.
    case WM_DESTROY:
      fire(w, WindowEventKind::Destroyed);
      return 0;
    // The last message of a window. The user data is cleared before the Window is freed, so that
    // nothing reaches it through the handle, and after the erase just the local copies are used.
    case WM_NCDESTROY: {
      HWND gone = hwnd;
      ::SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      std::erase_if(windows, [&](const auto& p) { return p.get() == w; });
      return ::DefWindowProcW(gone, msg, wp, lp);
    }
    case WM_GETMINMAXINFO:
      // Windows wants the outer size, so the frame is added: a minimum of 400 by 300 at scale 1.25
      // is 500 by 375 inside. Working it out per message keeps it right after a DPI change.
      if (w->min_size && hwnd) {
        const double s = scale_of(w);
        RECT r = frame_around(w, px(w->min_size->width, s), px(w->min_size->height, s));
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
      }
      return 0;
    case WM_NCHITTEST:
      // No frame: the band along the edges sizes the window; the page's chrome does the rest
      // (start_dragging).
      if (!w->options.decorations) {
        RECT r{};
        ::GetWindowRect(hwnd, &r);
        // The coordinates are read as signed values, since they are negative on a monitor left of
        // or above the primary one.
        return win::frameless_hit(r, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, resize_band_of(w));
      }
      break;
    case WM_SIZE:
      fit_view(w);
      geometry_changed(w);
      break;
    case WM_MOVE:
      geometry_changed(w);
      break;
    case WM_ACTIVATE: {
      const bool gained = LOWORD(wp) != WA_INACTIVE;
      // Activation gives the keyboard focus to the top-level window; it is handed on to the web
      // view so that typing reaches the page.
      if (gained && w->controller)
        w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      // Posted, so that a handler that closes or focuses windows does not run in the middle of the
      // activation.
      post([this, label = w->label, gained]() REQUIRES(kLoop) {
        if (Window* still = find(label)) fire(still, WindowEventKind::Focused, gained);
      });
      break;
    }
    case WM_MOUSEACTIVATE:
      // A click gives the focus to a window shown without it.
      if (w->refusing_activation) {
        // The refusal is lifted before the answer. MA_ACTIVATE activates the window and still lets
        // the click through to what lies under it.
        refuse_activation(w, false);
        return MA_ACTIVATE;
      }
      break;
    case WM_DPICHANGED: {
      // Windows proposes this rectangle for the new DPI; taking it as given keeps the window on
      // the monitor it was moved to.
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      post([this, label = w->label]() REQUIRES(kLoop) {
        Window* still = find(label);
        if (still && ::IsWindowVisible(still->hwnd))
          fire(still, WindowEventKind::ScaleFactorChanged);
      });
      return 0;
    }
    case WM_ERASEBKGND:
      // The colour is chosen at each erase, so a new theme shows at the next one. Transparent
      // windows and those without a usable colour get the default handling.
      if (auto colour = background_of(w->options, w->dark); colour && !w->options.transparent) {
        RECT r{};
        ::GetClientRect(hwnd, &r);
        HBRUSH brush = ::CreateSolidBrush(*colour);
        ::FillRect(reinterpret_cast<HDC>(wp), &r, brush);
        ::DeleteObject(brush);
        // Tells Windows that the background is done.
        return 1;
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- WinApp: the window primitives of LoopApp -----------------------------------------------

Window* WinApp::find_window(const std::string& label) { return impl_->find(label); }

std::vector<std::string> WinApp::labels_in_order() {
  // Windows are added at the end and erasing keeps the order of the rest, so this is the order of
  // creation.
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}

Status WinApp::open_window(const WindowOptions& options) { return impl_->create_window(options); }

Status WinApp::show_window(Window& w) { return impl_->show(&w); }

Status WinApp::hide_window(Window& w) {
  if (!::IsWindowVisible(w.hwnd)) return ok();
  // Keeps the maximised state for the time the window is hidden: window_maximized answers from it,
  // and the next show applies it again.
  w.pending_max = ::IsZoomed(w.hwnd);
  ::ShowWindow(w.hwnd, SW_HIDE);
  return ok();
}

Status WinApp::focus_window(Window& w) { return impl_->focus(&w); }

void WinApp::request_close(Window& w) { impl_->request_close(&w); }

void WinApp::destroy_window(Window& w) { impl_->destroy(&w); }

void WinApp::minimize_window(Window& w) {
  // Cancels an unminimise that is still waiting: its posted step finds restoring cleared and
  // leaves the window minimised.
  w.restoring = w.focus_when_restored = false;
  ::ShowWindow(w.hwnd, SW_MINIMIZE);
}

// Carried out after the call returns, as a window manager does it.
void WinApp::unminimize_window(Window& w) {
  if (!::IsIconic(w.hwnd)) return;
  w.restoring = true;
  Impl* d = impl_.get();
  d->post([d, label = w.label]() REQUIRES(kLoop) {
    Window* still = d->find(label);
    // After two calls in a row the second step finds the flag already cleared and stops here, as
    // it does after a minimise in between.
    if (!still || !still->restoring) return;
    still->restoring = false;
    ::ShowWindow(still->hwnd, SW_SHOWNOACTIVATE);
    // The restore itself does not activate the window; the focus follows if it was asked for in
    // the meantime.
    if (std::exchange(still->focus_when_restored, false)) (void)d->focus(still);
  });
}

void WinApp::toggle_maximize_window(Window& w) {
  if (!::IsWindowVisible(w.hwnd)) {
    // SW_MAXIMIZE would make a hidden window visible, so just the wish is flipped and show carries
    // it out.
    w.pending_max = !w.pending_max;
    return;
  }
  ::ShowWindow(w.hwnd, ::IsZoomed(w.hwnd) ? SW_RESTORE : SW_MAXIMIZE);
}

void WinApp::set_window_fullscreen(Window& w, bool fullscreen) {
  if (fullscreen == w.fullscreen) return;
  // Setting the style replaces all its bits, so the visible one is carried over in both
  // directions.
  const LONG_PTR visible = ::GetWindowLongPtrW(w.hwnd, GWL_STYLE) & WS_VISIBLE;
  if (fullscreen) {
    // The placement is saved while the window still has its normal style and size; leaving
    // fullscreen puts it back.
    w.normal.length = sizeof w.normal;
    ::GetWindowPlacement(w.hwnd, &w.normal);
    HMONITOR m = monitor_handle(w);
    MONITORINFO info{sizeof info};
    ::GetMonitorInfoW(m ? m : primary_handle(), &info);
    ::SetWindowLongPtrW(w.hwnd, GWL_STYLE, LONG_PTR(WS_POPUP | WS_CLIPCHILDREN) | visible);
    // The whole monitor, not its work area, so the window covers the taskbar's space too.
    const RECT& r = info.rcMonitor;
    ::SetWindowPos(w.hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  } else {
    ::SetWindowLongPtrW(w.hwnd, GWL_STYLE, LONG_PTR(w.style) | visible);
    // The saved placement includes a show command, which would bring a window hidden in the
    // meantime back on screen.
    if (!visible) w.normal.showCmd = SW_HIDE;
    ::SetWindowPlacement(w.hwnd, &w.normal);
    ::SetWindowPos(w.hwnd, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The size messages sent during the calls above still saw the old value, so the view is fitted
  // again once the flag is right.
  w.fullscreen = fullscreen;
  impl_->fit_view(&w);  // the band goes or comes back
  impl_->geometry_changed(&w);
}

// The system's own move loop, as a press on the title bar starts it.
void WinApp::start_dragging_window(Window& w) {
  ::ReleaseCapture();
  ::PostMessageW(w.hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

bool WinApp::window_visible(Window& w) { return ::IsWindowVisible(w.hwnd); }

bool WinApp::window_minimized(Window& w) { return ::IsIconic(w.hwnd); }

bool WinApp::window_maximized(Window& w) {
  // A hidden window answers with the state it will take when shown.
  return ::IsWindowVisible(w.hwnd) ? ::IsZoomed(w.hwnd) != FALSE : w.pending_max;
}

bool WinApp::window_fullscreen(Window& w) { return w.fullscreen; }

void WinApp::set_window_title(Window& w, const std::string& title) {
  ::SetWindowTextW(w.hwnd, widen(title).c_str());
}

std::string WinApp::window_title(Window& w) {
  // One more than the length, for the terminating null; the resize below cuts the text to the
  // characters really copied.
  std::wstring text(size_t(::GetWindowTextLengthW(w.hwnd)) + 1, L'\0');
  text.resize(size_t(::GetWindowTextW(w.hwnd, text.data(), int(text.size()))));
  return narrow(text);
}

void WinApp::set_window_theme(Window& w, Theme theme) {
  w.theme = theme;
  impl_->apply_theme(&w);
}

// ---- sizes, positions and monitors ------------------------------------------------------------

PhysicalPosition WinApp::window_outer_position(Window& w) {
  RECT r = outer_rect(w);
  return {r.left, r.top};
}

// Until its first show a window counts as not framed yet; after, the client area's corner (which
// Windows keeps for a hidden window too).
PhysicalPosition WinApp::window_inner_position(Window& w) {
  if (!w.ever_shown || ::IsIconic(w.hwnd)) return window_outer_position(w);
  POINT p{0, 0};
  ::ClientToScreen(w.hwnd, &p);
  return {p.x, p.y};
}

PhysicalSize WinApp::window_outer_size(Window& w) {
  RECT r = outer_rect(w);
  return {r.right - r.left, r.bottom - r.top};
}

PhysicalSize WinApp::window_inner_size(Window& w) {
  if (::IsIconic(w.hwnd)) return {w.reported.width, w.reported.height};
  RECT r{};
  ::GetClientRect(w.hwnd, &r);
  return {r.right, r.bottom};
}

double WinApp::window_scale(Window& w) { return impl_->scale_of(&w); }

void WinApp::set_window_inner_size(Window& w, LogicalSize size) {
  const double s = impl_->scale_of(&w);
  int width = px(size.width, s), height = px(size.height, s);
  // Each side is raised to the minimum on its own: 300 by 500 with a minimum of 400 by 300 at
  // scale 1.5 gives 600 by 750.
  if (w.min_size) {
    width = std::max(width, px(w.min_size->width, s));
    height = std::max(height, px(w.min_size->height, s));
  }
  RECT r = impl_->frame_around(&w, width, height);
  if (w.fullscreen || ::IsZoomed(w.hwnd) || ::IsIconic(w.hwnd)) {
    // The normal geometry it returns to.
    WINDOWPLACEMENT& p = w.normal;
    // In fullscreen the saved placement is edited and takes effect on leaving it; applying it now
    // would disturb the fullscreen window. Otherwise the current placement is read, changed and
    // written back.
    if (!w.fullscreen) {
      p.length = sizeof p;
      ::GetWindowPlacement(w.hwnd, &p);
    }
    p.rcNormalPosition.right = p.rcNormalPosition.left + (r.right - r.left);
    p.rcNormalPosition.bottom = p.rcNormalPosition.top + (r.bottom - r.top);
    if (!w.fullscreen) ::SetWindowPlacement(w.hwnd, &p);
    return;
  }
  ::SetWindowPos(w.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WinApp::set_window_min_size(Window& w, std::optional<LogicalSize> size) {
  w.min_size = size;
  // Without a minimum the limit is lifted and the window keeps its size.
  if (!size) return;
  RECT client{};
  ::GetClientRect(w.hwnd, &client);
  const double s = impl_->scale_of(&w);
  // The side that is large enough keeps its size, converted back to logical units. With a client
  // area of 600 by 900 at scale 1.5 and a minimum of 500 by 400, the new size is 500 by 600, which
  // is 750 by 900 pixels.
  if (client.right < px(size->width, s) || client.bottom < px(size->height, s))
    set_window_inner_size(
        w, {std::max(client.right / s, size->width), std::max(client.bottom / s, size->height)});
}

void WinApp::set_window_position(Window& w, LogicalPosition position) {
  const double s = impl_->scale_of(&w);
  w.placed = true;
  const int x = px(position.x, s), y = px(position.y, s);
  if (w.fullscreen || ::IsZoomed(w.hwnd) || ::IsIconic(w.hwnd)) {
    WINDOWPLACEMENT& p = w.normal;
    if (!w.fullscreen) {
      p.length = sizeof p;
      ::GetWindowPlacement(w.hwnd, &p);
    }
    // The normal size is kept, so the rectangle moves without being resized.
    const LONG width = p.rcNormalPosition.right - p.rcNormalPosition.left;
    const LONG height = p.rcNormalPosition.bottom - p.rcNormalPosition.top;
    p.rcNormalPosition = {x, y, x + width, y + height};
    if (!w.fullscreen) ::SetWindowPlacement(w.hwnd, &p);
    return;
  }
  ::SetWindowPos(w.hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

Status WinApp::center_window(Window& w) {
  // Before it is placed or shown, a window stands where its creation put it, which says nothing
  // about the monitor wanted, so the primary one is used.
  const bool placed = w.placed || ::IsWindowVisible(w.hwnd);
  HMONITOR m = placed ? monitor_handle(w) : nullptr;
  if (!m) m = primary_handle();
  MONITORINFO info{sizeof info};
  if (!m || !::GetMonitorInfoW(m, &info))
    return fail("no monitor to centre the window " + w.label + " on");
  RECT r = outer_rect(w);
  const int width = r.right - r.left, height = r.bottom - r.top;
  const RECT& wa = info.rcWork;
  // Centred in the work area, clear of the taskbar: 800 wide in an area from 1920 to 3840 gives x
  // = 1920 + 560 = 2480. A window wider than the area sticks out equally on both sides.
  const int x = wa.left + (wa.right - wa.left - width) / 2;
  const int y = wa.top + (wa.bottom - wa.top - height) / 2;
  ::SetWindowPos(w.hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return ok();
}

std::optional<Monitor> WinApp::window_monitor(Window& w) {
  HMONITOR m = monitor_handle(w);
  if (!m) return std::nullopt;
  return to_monitor(m);
}

std::optional<Monitor> WinApp::primary_monitor_now() {
  HMONITOR m = primary_handle();
  if (!m) return std::nullopt;
  return to_monitor(m);
}

std::vector<Monitor> WinApp::monitors_now() {
  std::vector<Monitor> out;
  ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM data) noexcept -> BOOL {
        (void)catch_all(
            [&] { reinterpret_cast<std::vector<Monitor>*>(data)->push_back(to_monitor(m)); });
        // Goes on with the next monitor even when this one threw; that one is then left out of the
        // list.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace vorna::desktop
