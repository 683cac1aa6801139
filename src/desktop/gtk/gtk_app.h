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
#include <string_view>

#include "base/diagnostics.h"
#include "base/error.h"
#include "desktop/call_pipeline.h"
#include "desktop/desktop.h"

namespace vorna::desktop {

// One answer of the local origin.
struct Asset {
  std::string content_type;  // sent as the Content-Type header
  std::string body;
  std::optional<std::string> csp;  // sent as the Content-Security-Policy header when present
};

// Called on the event-loop thread with the request's path (percent-encoded as the page wrote it,
// without query or fragment, e.g. "/app/"). An error answers 404 with the error text.
using AssetServer = std::function<Result<Asset>(std::string_view path)>;

class GtkApp final : public App {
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

  void set_command_handler(CommandHandler handler) override;
  void set_command_names(CommandNames names) override;
  // Called on the loop thread each time a request body has had its slice of a loop turn and more
  // of it is to come, with the continuation that reads on; the continuation must be called once,
  // on the loop thread (now or in a later turn). Unset: the read goes on in the next turn. Lets a
  // test hold an upload half read and see the loop serve other calls meanwhile.
  using BodySliceGate = desktop::BodySliceGate;  // call_pipeline.h
  void set_body_slice_gate(BodySliceGate gate);
  void set_page_load_handler(PageLoadHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_notification_handler(NotificationHandler handler) override;

  Status create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status close(const std::string& label) override;
  Status destroy(const std::string& label) override;
  Status minimize(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status toggle_maximize(const std::string& label) override;
  Status set_fullscreen(const std::string& label, bool fullscreen) override;
  Status start_dragging(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Result<std::string> title(const std::string& label) override;

  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalPosition> inner_position(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Status set_inner_size(const std::string& label, LogicalSize size) override;
  Status set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) override;
  Status set_position(const std::string& label, LogicalPosition position) override;
  Status center(const std::string& label) override;
  Status set_theme(const std::string& label, Theme theme) override;

  Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  Status set_webview_visible(const std::string& label, bool visible) override;
  Status reload(const std::string& label) override;
  Status load_url(const std::string& label, const std::string& url) override;
  Result<std::string> url(const std::string& label) override;
  Status evaluate(const std::string& label, const std::string& script) override;

  Status emit_to(const std::string& label, const std::string& event,
                 const nlohmann::json& payload) override;
  Status emit(const std::string& event, const nlohmann::json& payload) override;
  uint64_t listen(const std::string& event, EventHandler handler) override;
  void unlisten(uint64_t id) override;

  Status create_tray(TrayOptions options) override;
  bool tray_shown() override;

  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Status unregister_all_shortcuts() override;

  void open_save_dialog(const SaveDialogOptions& options, SaveDialogDone done) override;
  Result<std::optional<std::string>> save_dialog(const SaveDialogOptions& options) override;
  Status notify(const std::string& title, const std::string& body) override;
  // A GTK message dialog without a parent (message_box.h), shown on the loop.
  Status message_box(const std::string& caption, const std::string& text) override;

  Status save_window_state() override;

  // The D-Bus name the tray item owns ("org.kde.StatusNotifierItem-<pid>-1"); empty before
  // create_tray.
  std::string tray_bus_name();

  struct Impl;

 private:
  explicit GtkApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorna::desktop
