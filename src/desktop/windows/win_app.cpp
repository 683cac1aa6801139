// The app: COM and DPI awareness on the loop thread, the task window and its queue, the run and
// its orderly end, the window-state store. Windows and geometry are in
// windows.cpp, web views in views.cpp, the local origin and the channel in channel.cpp,
// the desktop's services in services.cpp.
#include <utility>

#include "base/thread_rule.h"
#include "desktop/windows/impl.h"
#include "system/system.h"
#include "system/windows/win.h"

namespace vorna::desktop {

template class LoopApp<win::Window>;

using win::Window;

namespace {

constexpr UINT kDrain = WM_APP + 1;
constexpr wchar_t kTaskClass[] = L"VornaTasks";

LRESULT CALLBACK task_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kDrain) return ::DefWindowProcW(hwnd, msg, wp, lp);
  auto* queue = reinterpret_cast<TaskQueue*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!queue) return 0;
  queue->drain();
  return 0;
}

// Per-monitor awareness, the second version where there is one. Set once per process: a later
// call fails, and what holds then counts.
void become_dpi_aware() {
  if (!::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
}

}  // namespace

std::shared_ptr<TaskQueue> win::message_queue(std::shared_ptr<std::atomic<HWND>> window) {
  return TaskQueue::make([window = std::move(window)](const std::shared_ptr<TaskQueue>&) {
    if (HWND task = window->load()) ::PostMessageW(task, kDrain, 0, 0);
  });
}

WinApp::Impl::Impl(Options o, windows::EngineLoader l)
    : options(std::move(o)), loader(std::move(l)) {
  if (options.window_state_path)
    state_store.emplace(*options.window_state_path, options.window_state_kept);
  page_script = page_api_script();
}

WinApp::Impl::~Impl() {
  queue->close();
  drop_services();
  for (auto& w : windows) {
    if (w->controller) w->controller->Close();
    w->controller.reset();
    w->view.reset();
    HWND hwnd = std::exchange(w->hwnd, nullptr);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd);
  }
  windows.clear();
  environments.clear();
  if (HWND task = task_window->exchange(nullptr)) ::DestroyWindow(task);
  if (com_owned) ::CoUninitialize();
}

Result<std::unique_ptr<WinApp>> WinApp::create(Options options) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com))
    return fail("COM could not be initialised: HRESULT " +
                system::hresult_text(static_cast<std::uint32_t>(com)));
  become_dpi_aware();
  auto loader = windows::EngineLoader::load(
      options.loader.empty() ? windows::EngineLoader::beside_executable() : options.loader);
  if (!loader) {
    ::CoUninitialize();
    return fail(loader.error());
  }
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*loader));
  impl->com_owned = true;
  static const ATOM task_class = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) noexcept -> LRESULT {
      LRESULT r = 0;
      if (auto thrown = catch_all([&] { r = task_proc(h, m, w, l); }))
        std::fprintf(stderr, "the task window threw: %s\n", thrown->c_str());
      return r;
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kTaskClass;
    return ::RegisterClassW(&wc);
  }();
  if (!task_class)
    return fail("the task window could not be made: " +
                system::windows::win_error_text(::GetLastError()));
  HWND task = ::CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (!task)
    return fail("the task window could not be made: " +
                system::windows::win_error_text(::GetLastError()));
  ::SetWindowLongPtrW(task, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl->queue.get()));
  impl->task_window->store(task);
  impl->queue->rewake();  // what was posted before the window was there
  return std::unique_ptr<WinApp>(new WinApp(std::move(impl)));
}

WinApp::WinApp(std::unique_ptr<Impl> impl)
    : LoopApp(std::chrono::seconds(10)), impl_(std::move(impl)) {
  impl_->self = this;
}

WinApp::~WinApp() {
  // Nothing calls back into the app while it is taken apart.
  set_command_handler(nullptr);
  set_page_load_handler(nullptr);
  set_window_event_handler(nullptr);
  set_notification_handler(nullptr);
}

int WinApp::run() {
  Impl& d = *impl_;
  if (!d.quit_requested) {
    LoopThreadMarker marker;  // files are not read or written on this thread while the loop runs
    MSG msg;
    while (!d.quit_requested && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // Orderly exit: keep the geometry, then close the windows (handlers see Destroyed).
  if (d.state_store) {
    Status saved = d.state_store->save(*this);
    if (saved) saved = d.state_store->flush();
    if (!saved) d.diag("window state not saved: " + saved.error());
  }
  while (!d.windows.empty()) d.destroy(d.windows.back().get());
  // What the engine still sends for the closed views, then nothing more: what other threads post
  // from now on is refused at once.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  d.queue->close();
  return d.exit_code;
}

void WinApp::post(std::function<void()> task) { impl_->post(std::move(task)); }

bool WinApp::on_loop_thread() const { return impl_->on_loop(); }

void WinApp::exit(int code) {
  Impl* d = impl_.get();
  d->calls->exiting();
  d->post([d, code] {
    d->exit_code = code;
    d->quit_requested = true;
    ::PostQuitMessage(code);
  });
}

bool WinApp::queue_task(std::function<void()> task) { return impl_->post(std::move(task)); }

void WinApp::callback_threw(const std::string& line) { impl_->diag(line); }

void WinApp::set_body_slice_gate(BodySliceGate gate) {
  std::lock_guard lock(impl_->hooks_mu);
  impl_->body_slice_gate = std::move(gate);
}

Status WinApp::save_window_state() {
  if (!impl_->state_store) return ok();
  return impl_->state_store->save(*this);
}

}  // namespace vorna::desktop
