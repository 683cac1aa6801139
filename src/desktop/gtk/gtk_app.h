// The real desktop backend: GTK 3 and WebKitGTK 4.1 on X11, a StatusNotifierItem tray over D-Bus,
// X11 key grabs for global shortcuts, GtkFileChooserNative, notifications over the freedesktop
// notification interface (notifier.h) and the desktop's default handlers (opener.h).
//
// The application's windows serve the bundle on the local origin (app://localhost) through the
// asset callback, and pages reach native code through `fetch` POSTs to ipc://localhost/<command>.
// Every such call passes the channel gate (channel.h) before anything runs; see gtk_app.cpp.
//
// Platform notes:
// - WindowOptions::browser_args has no WebKitGTK counterpart and is ignored; data_directory gives
//   the window a web context (cookies, storage, cache) of its own in that folder.
// - set_theme gives the window's frame its own variant (_GTK_THEME_VARIANT, drawn by the window
//   manager). A web view's prefers-color-scheme follows the screen's GtkSettings, which WebKitGTK
//   4.1 offers no per-view override for: the theme set last applies to every page.
// - Global shortcuts need an X11 display (the app asks GDK for X11).
// - The page object (page_api.js) is window.__VORNA__: invoke(command, args | bytes, headers),
//   listen(event, handler) -> unlisten function, emit(event, payload), window.{show, close,
//   minimize, setFocus, toggleMaximize, startDragging}, app.{getVersion, getName},
//   opener.{openUrl(url), revealItemInDir(path)}, notification.{sendNotification({title, body} |
//   title), isPermissionGranted, requestPermission}, updater.{check, download, install,
//   downloadAndInstall}. Rejections are the native error text.
//
// No GTK or WebKit header is included here: the shell and the other libraries see only this.
#pragma once

#include <functional>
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

namespace gtk {
struct Window;
}

class GtkApp final : public LoopApp<gtk::Window> {
 public:
  struct Options {
    std::string app_id = "vorna";  // the program name GTK and WebKit see; names their data folders
    std::string app_name = "VORNA";                // answers "plugin:app|name"
    std::string app_version = "0.0.0";             // answers "plugin:app|version"
    std::optional<std::string> window_state_path;  // the window-state store's file; none: no store
    LabelRule window_state_kept;                   // the labels the store keeps; none: all
    AssetServer assets;
    // The app's icon (PNG bytes): every window's icon, in the sizes a window manager asks for, and
    // the image of its notifications. Empty: none. One that is not a PNG image is left out with a
    // diagnostic line.
    std::string icon_png;
    // Where the windows' web data (cookies, storage, caches) lives unless a window names its own
    // folder; empty: WebKit's own place for `app_id`.
    std::string data_directory;
    // Lets WebKitWebDriver drive the app (WebKit automation): the driver's first view is the
    // window labelled `automation_first` (else the first window), further ones get windows
    // "vorna-webdriver-<n>", and a window the driver closes is destroyed. Off unless asked for.
    bool automation = false;
    std::string automation_first;
    // Windows (by label) whose web view draws its page while the window is still hidden, in an
    // offscreen window, so that it is on screen, drawn, the moment the window is first shown.
    // Only for web views that do not composite with acceleration (rendering.h): a composited view
    // moved between windows stops drawing.
    std::vector<std::string> render_hidden;
    // One line per page call the channel refused and per failure nobody else sees. Called on
    // the loop thread; the default writes the line to standard error.
    Diagnostics diagnostics;
  };

  // Initialises GTK on the calling thread, which must then call run(). Fails when there is no
  // display: use create().
  static Result<std::unique_ptr<GtkApp>> create(Options options);
  ~GtkApp() override;

  // Runs the GTK main loop on the calling thread (the one that called create) until exit(); saves
  // the window state, closes the windows and returns the exit code.
  int run();

  void post(std::function<void()> task) override;
  bool on_loop_thread() const override;
  void exit(int code) override;

  // Called on the loop thread each time a request body has had its slice of a loop turn and more
  // of it is to come, with the continuation that reads on; the continuation must be called once,
  // on the loop thread (now or in a later turn). Unset: the read goes on in the next turn. Lets a
  // test hold an upload half read and see the loop serve other calls meanwhile.
  using BodySliceGate = desktop::BodySliceGate;  // call_pipeline.h
  void set_body_slice_gate(BodySliceGate gate);

  Status create_tray(TrayOptions options) override;
  bool tray_shown() override;

  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Status unregister_all_shortcuts() override;

  Status notify(const std::string& title, const std::string& body) override;
  // A GTK message dialog without a parent (message_box.h), shown on the loop.
  Status message_box(const std::string& caption, const std::string& text) override;

  Status save_window_state() override;

  // The D-Bus name the tray item owns ("org.kde.StatusNotifierItem-<pid>-1"); empty before
  // create_tray.
  std::string tray_bus_name();

  struct Impl;

 private:
  using Window = gtk::Window;
  explicit GtkApp(std::unique_ptr<Impl> impl);

  // ---- LoopApp's primitives (loop.cpp, dialog.cpp, windows.cpp, geometry.cpp)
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

extern template class LoopApp<gtk::Window>;

}  // namespace vorna::desktop
