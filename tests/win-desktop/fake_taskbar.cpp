/*
 * Puts up an invisible zero-size window of the Shell_TrayWnd class and records the tray icon
 * notifications that reach it as WM_COPYDATA. The window procedure unpacks each accepted payload
 * into a Call and appends it to calls_, which calls() filters by message in arrival order. No lock
 * is taken here, so read the record on the thread that made the window.
 */
#include "fake_taskbar.h"

#include <stdexcept>

namespace vorna::wintest {

namespace {

constexpr wchar_t kClass[] = L"Shell_TrayWnd";

// Wine's platform-independent form of NOTIFYICONDATA (dlls/shell32/systray.c); the icon's bits
// follow it.
struct WineNotifyData {
  LONG hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uTimeoutOrVersion;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  UINT width;
  UINT height;
  UINT planes;
  UINT bpp;
};

// Stops at the first NUL or at size, so an array filled to its last unit is not read past its end.
std::string field(const WCHAR* text, size_t size) {
  size_t n = 0;
  while (n < size && text[n]) ++n;
  return system::windows::narrow(std::wstring_view(text, n));
}

}  // namespace

FakeTaskbar::FakeTaskbar() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &FakeTaskbar::proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  // A class left registered by an earlier instance is reused, as the destructor removes only the
  // window.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("the stand-in taskbar's class could not be registered");
  hwnd_ =
      ::CreateWindowExW(0, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
  if (!hwnd_) throw std::runtime_error("the stand-in taskbar could not be made");
}

FakeTaskbar::~FakeTaskbar() { ::DestroyWindow(hwnd_); }

std::vector<FakeTaskbar::Call> FakeTaskbar::calls(DWORD message) const {
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.message == message) out.push_back(c);
  return out;
}

LRESULT CALLBACK FakeTaskbar::proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The pointer passed to CreateWindowExW is stored here; messages arriving before it find null
  // and get default handling.
  if (message == WM_NCCREATE)
    ::SetWindowLongPtrW(
        hwnd, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
  auto* self = reinterpret_cast<FakeTaskbar*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message != WM_COPYDATA || !self) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  // Larger payloads pass, since icon bits may follow the struct.
  if (!copy || copy->cbData < sizeof(WineNotifyData)) return FALSE;
  const auto* d = static_cast<const WineNotifyData*>(copy->lpData);
  Call call;
  call.message = static_cast<DWORD>(copy->dwData);
  // The handle travels as 32 bits and is sign-extended to pointer width.
  call.window = reinterpret_cast<HWND>(static_cast<LONG_PTR>(d->hWnd));
  call.id = d->uID;
  call.flags = d->uFlags;
  call.callback = d->uCallbackMessage;
  call.tip = field(d->szTip, 128);
  call.info = field(d->szInfo, 256);
  call.info_title = field(d->szInfoTitle, 64);
  call.version = d->uTimeoutOrVersion;
  call.info_flags = d->dwInfoFlags;
  call.icon_width = d->width;
  call.icon_height = d->height;
  self->calls_.push_back(call);
  // A refused call has still been recorded.
  return self->accepting_ ? TRUE : FALSE;
}

}  // namespace vorna::wintest
