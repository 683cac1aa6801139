// The desktop tier's waits on a thread's message queue: run the messages until a condition holds,
// never by sleeping. Windows code only; the thread whose messages are run.
#pragma once

#include <chrono>
#include <functional>

#include "system/windows/win.h"

namespace vorna::wintest {

// Runs the thread's messages until `done` holds; false when `limit` passes first.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
      if (done()) return true;
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
  }
}

// Runs what is queued for the thread now: a mark posted behind it has been taken off the queue.
inline bool pump_pending() {
  static const UINT kMark = ::RegisterWindowMessageW(L"VornaTestPending");
  if (!::PostThreadMessageW(::GetCurrentThreadId(), kMark, 0, 0)) return false;
  return pump_until([] {
    MSG peek;
    return !::PeekMessageW(&peek, reinterpret_cast<HWND>(-1), kMark, kMark, PM_NOREMOVE);
  });
}

}  // namespace vorna::wintest
