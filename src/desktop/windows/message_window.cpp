#include "desktop/windows/message_window.h"

namespace vorna::desktop::windows {

namespace {

constexpr wchar_t kClass[] = L"VornaServiceWindow";
// The message that carries a posted task (its lParam owns the task).
constexpr UINT kTask = WM_APP + 0x3a1;

using Task = std::function<void()>;

}  // namespace

struct MessageWindow::Proc {
  static LRESULT CALLBACK run(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<MessageWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kTask) {
      std::unique_ptr<Task> task(reinterpret_cast<Task*>(lparam));
      if (self && task && *task)
        if (auto thrown = catch_all([&] { (*task)(); }))
          self->diag_("a task of " + self->what_ + " threw: " + *thrown);
      return 0;
    }
    if (self && self->handler_) {
      std::optional<LRESULT> answer;
      if (auto thrown = catch_all([&] { answer = self->handler_(message, wparam, lparam); }))
        self->diag_("the window of " + self->what_ + " threw: " + *thrown);
      if (answer) return *answer;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
};

MessageWindow::MessageWindow(Handler handler, Diagnostics diag)
    : handler_(std::move(handler)), diag_(std::move(diag)) {}

Result<std::unique_ptr<MessageWindow>> MessageWindow::create(const std::string& what,
                                                             Handler handler, Diagnostics diag) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Proc::run;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  // A second registration of the class fails with ERROR_CLASS_ALREADY_EXISTS: the same class.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("the window for " + what +
                " could not be made: " + system::windows::win_error_text(::GetLastError()));
  std::unique_ptr<MessageWindow> self(new MessageWindow(std::move(handler), std::move(diag)));
  self->what_ = what;
  // Top-level and never shown: broadcasts reach it, the taskbar does not list it.
  self->hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, self.get());
  if (!self->hwnd_)
    return fail("the window for " + what +
                " could not be made: " + system::windows::win_error_text(::GetLastError()));
  return self;
}

MessageWindow::~MessageWindow() {
  ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  // What was posted and not yet run goes with the window.
  MSG msg;
  while (::PeekMessageW(&msg, hwnd_, kTask, kTask, PM_REMOVE))
    delete reinterpret_cast<Task*>(msg.lParam);
  ::DestroyWindow(hwnd_);
}

bool MessageWindow::post(std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  if (!::PostMessageW(hwnd_, kTask, 0, reinterpret_cast<LPARAM>(owned.get()))) return false;
  owned.release();  // the message owns it now
  return true;
}

}  // namespace vorna::desktop::windows
