#include "desktop/windows/message_box.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vorna::desktop::windows {

using system::windows::widen;
using system::windows::win_error_text;

namespace {

constexpr char kPrefix[] = "the message box could not be shown: ";

// What the box's thread tells the caller: the box's window once it is up, or why there is none.
struct Shown {
  std::promise<Result<HWND>> answer;
  bool given = false;
  void give(Result<HWND> r) {
    if (given) return;
    given = true;
    answer.set_value(std::move(r));
  }
};

// The box's thread's hook sees the box activated: then it is up. One box per thread, so a
// thread-local finds the caller's promise.
thread_local Shown* tls_shown = nullptr;

LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE && tls_shown) tls_shown->give(reinterpret_cast<HWND>(wparam));
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

struct Unhook {
  void operator()(HHOOK hook) const { ::UnhookWindowsHookEx(hook); }
};

}  // namespace

Result<HWND> open_message_box(const std::string& caption, const std::string& text) {
  auto shown = std::make_shared<Shown>();
  auto answer = shown->answer.get_future();
  std::wstring wide_caption = widen(caption), wide_text = widen(text);
  try {
    // The thread lives as long as the box; nothing waits for it.
    std::thread([shown, wide_caption = std::move(wide_caption), wide_text = std::move(wide_text)] {
      tls_shown = shown.get();
      std::unique_ptr<std::remove_pointer_t<HHOOK>, Unhook> hook(
          ::SetWindowsHookExW(WH_CBT, on_cbt, nullptr, ::GetCurrentThreadId()));
      if (!hook) return shown->give(fail(kPrefix + win_error_text(::GetLastError())));
      int pressed = ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(),
                                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
      DWORD error = ::GetLastError();
      if (!pressed) shown->give(fail(kPrefix + win_error_text(error)));
      tls_shown = nullptr;
    }).detach();
  } catch (const std::system_error& e) {
    return fail(kPrefix + std::string(e.what()));
  }
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return fail(std::string(kPrefix) + "it did not come up within 10 s");
  return answer.get();
}

}  // namespace vorna::desktop::windows
