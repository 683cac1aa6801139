// A stand-in taskbar for the notification area's tests: a top-level window of the class
// "Shell_TrayWnd", which is where Wine's Shell_NotifyIcon sends each call as WM_COPYDATA (as
// Windows' taskbar takes them too), in the record Wine's shell32 writes (its notify_data). It
// keeps what it was sent and answers as a taskbar does: TRUE when it takes the call. The newest
// stand-in is the one Shell_NotifyIcon finds (the top of the z-order), before the notification
// area Wine's own desktop has on a display; one that refuses every call stands for no
// notification area. The thread that made it runs its messages.
#pragma once

#include <string>
#include <vector>

#include "system/windows/win.h"

namespace vorna::wintest {

class FakeTaskbar {
 public:
  struct Call {
    DWORD message = 0;  // NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION
    HWND window = nullptr;
    UINT id = 0;
    UINT flags = 0;
    UINT callback = 0;
    std::string tip, info, info_title;
    UINT version = 0;
    DWORD info_flags = 0;
    UINT icon_width = 0, icon_height = 0;
  };

  FakeTaskbar();
  ~FakeTaskbar();
  FakeTaskbar(const FakeTaskbar&) = delete;
  FakeTaskbar& operator=(const FakeTaskbar&) = delete;

  // Whether it takes the calls from now on (it does unless told).
  void set_accepting(bool accepting) { accepting_ = accepting; }
  const std::vector<Call>& calls() const { return calls_; }
  // The calls with `message`, in order.
  std::vector<Call> calls(DWORD message) const;
  void clear() { calls_.clear(); }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
  bool accepting_ = true;
  std::vector<Call> calls_;
};

}  // namespace vorna::wintest
