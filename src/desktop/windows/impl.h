// What the Windows backend's parts share. Loop-thread state unless a member says otherwise.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/call_pipeline.h"
#include "desktop/task_queue.h"
#include "desktop/window_state.h"
#include "desktop/windows/engine_loader.h"
#include "desktop/windows/hotkeys.h"
#include "desktop/windows/notifier.h"
#include "desktop/windows/opener.h"
#include "desktop/windows/save_dialog.h"
#include "desktop/windows/tray.h"
#include "desktop/windows/webview2.h"
#include "desktop/windows/win_app.h"

namespace vorna::desktop::win {

using windows::ComPtr;

// A task queue woken by a kDrain message to `window` (win_app.cpp); one posted before the window
// is made waits for TaskQueue::rewake().
std::shared_ptr<TaskQueue> message_queue(std::shared_ptr<std::atomic<HWND>> window);

// One web-view environment: a user-data folder with its browser arguments.
struct Environment {
  std::string folder;
  std::string browser_args;
  ComPtr<ICoreWebView2Environment> env;        // null until made
  std::optional<std::string> failed;           // why it could not be made
  std::vector<std::function<void()>> waiting;  // run once it is made or has failed
};

// What a window reported last of its geometry (Resized and Moved go out when it changes).
struct Reported {
  bool known = false;
  bool minimized = false, maximized = false, fullscreen = false;
  int x = 0, y = 0, width = 0, height = 0;
};

struct Window {
  WinApp::Impl* impl = nullptr;
  std::string label;
  WindowOptions options;
  HWND hwnd = nullptr;
  DWORD style = 0, ex_style = 0;  // the style of the normal (not full-screen) window
  std::optional<LogicalSize> min_size;
  Theme theme = Theme::System;
  bool dark = false;
  // Maximised as asked while hidden (shown maximised).
  bool pending_max = false;
  // Full screen: the placement it returns to.
  bool fullscreen = false;
  WINDOWPLACEMENT normal{sizeof(WINDOWPLACEMENT)};
  // An un-minimise was asked and has not been carried out yet; a focus asked meanwhile is given
  // once it has.
  bool restoring = false, focus_when_restored = false;
  bool placed = false;  // given a position (asked, centred, or on screen)
  bool ever_shown = false;
  // Shown without the focus: WS_EX_NOACTIVATE until the focus is asked for or a click gives it.
  bool refusing_activation = false;
  Reported reported;

  // The web view: made once the environment is, then the controller.
  Environment* environment = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  std::string url;  // asked for, until the view reports its own source
  bool view_visible = true;
  std::vector<std::function<void(Window*)>> until_view;  // what waits for the view
};

}  // namespace vorna::desktop::win

namespace vorna::desktop {

struct WinApp::Impl {
  Impl(Options o, windows::EngineLoader loader);
  ~Impl();

  WinApp* self = nullptr;
  Options options;
  windows::EngineLoader loader;
  std::thread::id loop_thread = std::this_thread::get_id();
  // The message-only task window whose kDrain message drains the queue; null until made and once
  // destroyed. Shared with the queue's wake, which may outlive the app.
  std::shared_ptr<std::atomic<HWND>> task_window = std::make_shared<std::atomic<HWND>>(nullptr);
  std::shared_ptr<TaskQueue> queue = win::message_queue(task_window);
  int exit_code = 0;
  bool quit_requested = false;
  bool com_owned = false;  // CoUninitialize at the end

  std::mutex hooks_mu;
  BodySliceGate body_slice_gate;

  std::vector<std::unique_ptr<win::Window>> windows;  // creation order
  std::optional<WindowStateStore> state_store;
  std::vector<std::unique_ptr<win::Environment>> environments;
  std::string page_script;  // the page object for this platform's addresses

  // The desktop's services, each made when first asked for (the tray by create_tray) and gone
  // before the windows.
  std::unique_ptr<windows::Tray> tray;
  std::unique_ptr<windows::Hotkeys> hotkeys;
  std::unique_ptr<windows::SaveDialog> save_dialog;
  std::unique_ptr<windows::Opener> opener;
  std::unique_ptr<windows::Notifier> notifier;

  const std::shared_ptr<QueuedCallLoop> calls =
      std::make_shared<QueuedCallLoop>(queue, loop_thread, options.diagnostics);

  bool on_loop() const { return std::this_thread::get_id() == loop_thread; }
  bool post(std::function<void()> task) { return queue->post(std::move(task)); }
  void diag(const std::string& line) { options.diagnostics(line); }

  // ---- the desktop's services (services.cpp)
  Diagnostics diag_fn();
  Result<windows::Opener*> openers() REQUIRES(kLoop);
  Result<windows::Notifier*> notifications() REQUIRES(kLoop);
  // A click on a notification: the window that sent it, else the first visible one, comes to
  // the front, then the notification handler runs with `label`.
  void notification_clicked(const std::string& label) REQUIRES(kLoop);
  void drop_services() REQUIRES(kLoop);

  // ---- windows (windows.cpp)
  win::Window* find(std::string_view label) REQUIRES(kLoop);
  win::Window* find(HWND hwnd) REQUIRES(kLoop);
  win::Window* find(ICoreWebView2* view) REQUIRES(kLoop);
  Status create_window(const WindowOptions& o) REQUIRES(kLoop);
  void fire(win::Window* w, WindowEvent& ev) REQUIRES(kLoop);
  void fire(win::Window* w, WindowEventKind kind, bool focused = false) REQUIRES(kLoop);
  // The close request: CloseRequested, then the window destroyed unless prevented.
  void request_close(win::Window* w) REQUIRES(kLoop);
  void destroy(win::Window* w) REQUIRES(kLoop);
  Status show(win::Window* w) REQUIRES(kLoop);
  // Gives the focus; a window refusing activation (refuse_activation) takes it again.
  Status focus(win::Window* w) REQUIRES(kLoop);
  // Whether the window refuses activation (WS_EX_NOACTIVATE): the window manager then does not
  // hand it the focus as it maps it.
  void refuse_activation(win::Window* w, bool refuse) REQUIRES(kLoop);
  // Reports Resized and Moved of what changed since the last report, after the current callback.
  void geometry_changed(win::Window* w) REQUIRES(kLoop);
  void apply_theme(win::Window* w) REQUIRES(kLoop);
  LRESULT window_proc(win::Window* w, UINT msg, WPARAM wp, LPARAM lp) REQUIRES(kLoop);
  double scale_of(win::Window* w);
  // The frame's size around a client area of `width` x `height` at the window's DPI.
  RECT frame_around(win::Window* w, int width, int height);
  // The resize band of a frameless window as it is now (frame.h); 0 for none.
  int resize_band_of(win::Window* w) REQUIRES(kLoop);

  // ---- web views (views.cpp)
  // The environment of `o` (made or on its way).
  win::Environment* environment_for(const WindowOptions& o) REQUIRES(kLoop);
  void start_view(win::Window* w) REQUIRES(kLoop);
  void view_made(const std::string& label, ICoreWebView2Controller* controller) REQUIRES(kLoop);
  // The view covers the client area but for a frameless window's resize band, which stays the
  // window's own so that its hit test sees the pointer there (the engine's window takes the
  // mouse over the area it covers).
  void fit_view(win::Window* w) REQUIRES(kLoop);
  // `f` now when the window has its web view, else once it has.
  void with_view(win::Window* w, std::function<void(win::Window*)> f) REQUIRES(kLoop);
  void dispatch_event_to_pages(const std::string& event, const std::string& payload_json,
                               const std::string* only_label) REQUIRES(kLoop);

  // ---- the local origin and the channel (channel.cpp)
  void serve_request(win::Window* w, ICoreWebView2WebResourceRequestedEventArgs* args)
      REQUIRES(kLoop);
  void serve_asset(win::Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args,
                   const std::string& path) REQUIRES(kLoop);
  void serve_call(win::Window* w, ICoreWebView2WebResourceRequestedEventArgs* args,
                  ICoreWebView2WebResourceRequest* request, const std::string& path)
      REQUIRES(kLoop);
  struct PageHost;
};

}  // namespace vorna::desktop
