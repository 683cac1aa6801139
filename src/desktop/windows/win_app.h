// The Windows desktop backend: Win32 top-level windows, each hosting a WebView2 web view reached
// through the engine's run-time loader (engine_loader.h).
//
// The loop is one thread, apartment-threaded for COM, running the thread's message loop; tasks
// from other threads reach it through a message-only window. Every window procedure and every
// engine callback runs behind the callback firewall (catch_all): nothing a page or the engine
// sends ends the process.
//
// The local origin is http://vorna.localhost (config::kLocalOrigin): an http host under
// .localhost that only the app serves, through the web views' resource filter, from the asset
// callback. Pages reach native code with fetch POSTs to http://vorna.localhost/ipc/<command>
// (config::kChannelBase): same-origin calls, for which the engine still sets the Origin header.
// Every call passes the channel gate (channel.h) in the page-call pipeline (call_pipeline.h)
// before anything runs; the caller's origin is the Origin header as the engine set it, its window
// the web view that sent it, its address that view's own.
//
// Platform notes:
// - WebView2 takes browser arguments per environment, not per web view, and one user-data folder
//   belongs to one environment: windows share an environment while their data folder and
//   WindowOptions::browser_args agree; a window whose browser_args differ from those of the
//   environment of its folder gets an environment of its own, in a folder of its own beside it
//   ("<folder>-args-<n>"), since two environments cannot share a folder with different
//   arguments. Such a window does not share cookies and storage with the others.
// - Windows are per-monitor DPI aware: a window's scale factor is its monitor's DPI / 96, and
//   WM_DPICHANGED reports ScaleFactorChanged and takes the size Windows suggests.
// - set_theme reports ThemeChanged and asks the frame for its dark variant (the immersive dark
//   mode attribute); pages follow the system's colour scheme.
// - set_theme's System follows nothing yet: only Dark gives a dark frame. A transparent window's
//   web view has a transparent background; the window itself is not layered.
// - The desktop's services are classes of their own, made when first asked for: the tray
//   (tray.h), global shortcuts (hotkeys.h), the shell's save dialog (save_dialog.h), the opener
//   for the page's addresses and items (opener.h), notifications as balloons of a notification-
//   area icon (notifier.h) and the system's message box (message_box.h). A click on a
//   notification brings the window that sent it to the front (the first visible window for the
//   app's own, or when that one is hidden or gone), then runs the notification handler. The page
//   is told notifications are available while a notification area (the taskbar) is there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/assets.h"
#include "desktop/call_pipeline.h"
#include "desktop/desktop.h"
#include "desktop/loop_app.h"

namespace vorna::desktop {

namespace win {
struct Window;
}

class WinApp final : public LoopApp<win::Window> {
 public:
  struct Options {
    std::string app_id = "vorna";                  // names the default web-data folder
    std::string app_name = "VORNA";                // answers "plugin:app|name"
    std::string app_version = "0.0.0";             // answers "plugin:app|version"
    std::optional<std::string> window_state_path;  // the window-state store's file; none: no store
    LabelRule window_state_kept;                   // the labels the store keeps; none: all
    AssetServer assets;
    // The image of the app's notifications (PNG bytes). Not a PNG image (or empty): notifications
    // fail with "the notification could not be shown: the notification icon is not a PNG image".
    std::string icon_png;
    // Where the windows' web data lives unless a window names its own folder; empty:
    // "<local app data>\<app_id>\WebView2".
    std::string data_directory;
    // The WebView2 loader (empty: WebView2Loader.dll beside the executable) and the runtime's
    // folder (empty: the installed runtime).
    std::filesystem::path loader;
    std::filesystem::path browser_folder;
    // One line per page call the channel refused and per failure nobody else sees. Called on the
    // loop thread; the default writes the line to standard error.
    Diagnostics diagnostics;
  };

  // Makes the calling thread the loop thread (COM apartment-threaded, per-monitor DPI aware), which
  // must then call run(). Errors: the loader's ("The WebView2 loader could not be loaded from
  // <path>: ..."), "COM could not be initialised: HRESULT 0x...", "the task window could not be
  // made: <system's message>".
  static Result<std::unique_ptr<WinApp>> create(Options options);
  // On the loop thread, after run() has returned (or without a run).
  ~WinApp() override;

  // Runs the message loop until exit(); saves the window state, closes the windows and returns
  // the exit code. From then on posted tasks are dropped (queue_task answers false).
  int run();

  void post(std::function<void()> task) override;
  bool on_loop_thread() const override;
  void exit(int code) override;

  // Called on the loop thread each time a request body has had its slice of a loop turn and more
  // of it is to come (call_pipeline.h). Unset: the read goes on in the next turn.
  void set_body_slice_gate(BodySliceGate gate);

  Status create_tray(TrayOptions options) override;
  bool tray_shown() override;
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Status unregister_all_shortcuts() override;
  // A balloon of the notifier's icon; fails at once when the notification area does not take it.
  Status notify(const std::string& title, const std::string& body) override;
  // MessageBoxW on a thread of its own (message_box.h); answers once the box is up.
  Status message_box(const std::string& caption, const std::string& text) override;
  Status save_window_state() override;

  struct Impl;

 private:
  using Window = win::Window;
  explicit WinApp(std::unique_ptr<Impl> impl);

  // ---- LoopApp's primitives (loop: win_app.cpp; windows and geometry: windows.cpp; web views:
  // views.cpp; the save dialog: services.cpp)
  bool queue_task(std::function<void()> task) override;
  void callback_threw(const std::string& line) override;
  void show_save_dialog(const SaveDialogOptions& options,
                        std::shared_ptr<DialogAnswer> answer) override REQUIRES(kLoop);
  Window* find_window(const std::string& label) override REQUIRES(kLoop);
  std::vector<std::string> labels_in_order() override REQUIRES(kLoop);
  Status open_window(const WindowOptions& options) override REQUIRES(kLoop);
  Status show_window(Window& w) override REQUIRES(kLoop);
  Status hide_window(Window& w) override REQUIRES(kLoop);
  Status focus_window(Window& w) override REQUIRES(kLoop);
  void request_close(Window& w) override REQUIRES(kLoop);
  void destroy_window(Window& w) override REQUIRES(kLoop);
  void minimize_window(Window& w) override REQUIRES(kLoop);
  void unminimize_window(Window& w) override REQUIRES(kLoop);
  void toggle_maximize_window(Window& w) override REQUIRES(kLoop);
  void set_window_fullscreen(Window& w, bool fullscreen) override REQUIRES(kLoop);
  void start_dragging_window(Window& w) override REQUIRES(kLoop);
  bool window_visible(Window& w) override REQUIRES(kLoop);
  bool window_minimized(Window& w) override REQUIRES(kLoop);
  bool window_maximized(Window& w) override REQUIRES(kLoop);
  bool window_fullscreen(Window& w) override REQUIRES(kLoop);
  void set_window_title(Window& w, const std::string& title) override REQUIRES(kLoop);
  std::string window_title(Window& w) override REQUIRES(kLoop);
  PhysicalPosition window_outer_position(Window& w) override REQUIRES(kLoop);
  PhysicalPosition window_inner_position(Window& w) override REQUIRES(kLoop);
  PhysicalSize window_outer_size(Window& w) override REQUIRES(kLoop);
  PhysicalSize window_inner_size(Window& w) override REQUIRES(kLoop);
  double window_scale(Window& w) override REQUIRES(kLoop);
  void set_window_inner_size(Window& w, LogicalSize size) override REQUIRES(kLoop);
  void set_window_min_size(Window& w, std::optional<LogicalSize> size) override REQUIRES(kLoop);
  void set_window_position(Window& w, LogicalPosition position) override REQUIRES(kLoop);
  Status center_window(Window& w) override REQUIRES(kLoop);
  void set_window_theme(Window& w, Theme theme) override REQUIRES(kLoop);
  std::optional<Monitor> window_monitor(Window& w) override REQUIRES(kLoop);
  std::optional<Monitor> primary_monitor_now() override REQUIRES(kLoop);
  std::vector<Monitor> monitors_now() override REQUIRES(kLoop);
  void set_view_visible(Window& w, bool visible) override REQUIRES(kLoop);
  void reload_view(Window& w) override REQUIRES(kLoop);
  void load_view_url(Window& w, const std::string& url) override REQUIRES(kLoop);
  std::string view_url(Window& w) override REQUIRES(kLoop);
  void evaluate_in_view(Window& w, const std::string& script) override REQUIRES(kLoop);
  void emit_to_pages(const std::string& event, const nlohmann::json& payload, Window* only) override
      REQUIRES(kLoop);

  std::unique_ptr<Impl> impl_;
};

extern template class LoopApp<win::Window>;

}  // namespace vorna::desktop
