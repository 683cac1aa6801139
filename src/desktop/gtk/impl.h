// What the GTK backend's parts share. Loop-thread state unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/thread_annotations.h"
#include "desktop/call_pipeline.h"
#include "desktop/gtk/glib_ptr.h"
#include "desktop/gtk/gtk_app.h"
#include "desktop/task_queue.h"
#include "desktop/window_state.h"

namespace vorna::desktop::gtk {

// Until its web process has sent the page's first frame, a web view draws only its background
// (windows.cpp). After the first animation frame has been drawn and sent (the timer runs once that
// frame's drawing is over), the page posts one note to this handler.
inline constexpr const char* kFirstFrameHandler = "vornaFirstFrame";
inline constexpr const char* kFirstFrameScript =
    "requestAnimationFrame(() => setTimeout(() => "
    "window.webkit.messageHandlers.vornaFirstFrame.postMessage(0)));";

class Tray;
class Hotkeys;
class Notifier;

// A task queue that an idle source of the default main context drains (loop.cpp).
std::shared_ptr<TaskQueue> idle_queue();

using UserScriptPtr = UniquePtr<WebKitUserScript, webkit_user_script_unref>;

struct Window {
  std::string label;
  WindowOptions options;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
  // The web view's handlers that act on this window: disconnected when the window is destroyed
  // (the web view goes after the window's destroy handler has run).
  std::vector<gulong> view_handlers;
  // The position shown again by show(): read before hiding, or set while hidden. A window
  // manager re-places a window that is mapped without one, and GTK reads 0,0 while hidden.
  std::optional<std::pair<int, int>> parked;
  std::optional<std::pair<int, int>> restore_position;  // applied again once mapped
  // The frame's left and top insets as last read on screen; unknown before the first map.
  std::optional<std::pair<int, int>> insets;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;
  bool geometry_known = false;
  GdkWindowState state = GdkWindowState(0);
  Theme theme = Theme::System;
  bool dark = false;  // the theme this window was last given (for ThemeChanged)
  // Maximised / full screen as asked while unmapped (the window state only exists when mapped).
  bool pending_max = false, pending_full = false;
  // A de-iconify was asked and the window manager has not reported it yet; a focus asked
  // meanwhile is given when it does (focusing an iconified window does nothing).
  bool restoring = false, focus_when_restored = false;
  std::optional<LogicalSize> min_size;
  // A window of GtkApp::Options::render_hidden while it has not been shown yet: an offscreen
  // window of its size that holds the web view, which draws the page there; show() moves the view
  // into the window, drawn already, and destroys this.
  GtkWidget* stage = nullptr;
  // Whether the staged web view drew its page (a draw after the page has loaded). A show
  // asked before that waits for it (show_pending, at most kStagedShowWait), then gives the focus
  // asked meanwhile; the timeout source is removed with the window.
  bool loaded = false, drawn = false, show_pending = false, focus_when_shown = false;
  guint show_timeout = 0;
  gulong staged_draw = 0;  // the handler of the staged view's draws until it drew the page
};

// What the parts of the backend share (windows.cpp): a mark of the start-up timeline about one
// window (the text is made only when the timeline is on); a logical length in GDK units; a
// window's size, also for one that is not resizable; the offscreen window of a staged window
// taking the window's size.
void mark_window(const std::string& label, const char* what) noexcept;
int to_px(double logical);
void set_size(GtkWindow* window, bool resizable, int width, int height);
void size_stage(Window* w);

}  // namespace vorna::desktop::gtk

namespace vorna::desktop {

struct GtkApp::Impl {
  explicit Impl(Options o);
  ~Impl();

  GtkApp* self = nullptr;
  Options options;
  std::thread::id loop_thread;
  // Drained by an idle source of the default main context, which holds the queue.
  std::shared_ptr<TaskQueue> queue = gtk::idle_queue();
  gtk::GMainLoopPtr loop;
  int exit_code = 0;
  bool quit_requested = false;

  // The test hook of set_body_slice_gate: set from any thread, copied under the lock before
  // each use. The application's hooks are LoopApp's (command_handler(), command_names()).
  Mutex hooks_mu;
  GtkApp::BodySliceGate body_slice_gate GUARDED_BY(hooks_mu);
  GtkApp::BodySliceGate current_body_slice_gate() EXCLUDES(hooks_mu) {
    MutexLock lock(hooks_mu);
    return body_slice_gate;
  }
  CommandHandler command_handler() const { return self->command_handler(); }
  CommandNames command_names() const { return self->command_names(); }
  void page_loaded(const std::string& label, const std::string& url) {
    self->fire_page_loaded(label, url);
  }

  std::vector<std::unique_ptr<gtk::Window>> windows;  // creation order
  std::optional<WindowStateStore> state_store;

  // Web contexts by data folder ("" = the default); the first one carries automation.
  std::map<std::string, gtk::GObjectPtr<WebKitWebContext>> contexts;
  // What every web view's content manager holds: the page API (local pages only) and the note of
  // the page's first frame (every page).
  gtk::UserScriptPtr page_script, frame_script;
  WebKitAutomationSession* automation_session = nullptr;
  bool automation_gave_first_view = false;
  int automation_windows = 0;

  std::vector<std::weak_ptr<DialogAnswer>> dialogs;  // the save dialogs on screen
  std::unique_ptr<gtk::Tray> tray;
  std::unique_ptr<gtk::Hotkeys> hotkeys;
  std::unique_ptr<gtk::Notifier> notifier;        // made at the first notification
  std::vector<gtk::GObjectPtr<GdkPixbuf>> icons;  // the app's icon in every size a window gets
  bool system_prefers_dark = false;
  gulong theme_handler = 0;  // on the screen's GtkSettings, which outlive the app

  // ---- threads
  bool on_loop() const { return std::this_thread::get_id() == loop_thread; }
  bool post(std::function<void()> task);
  void diag(const std::string& line);
  // The notifier, made on first use. Loop thread.
  Result<gtk::Notifier*> notifications() REQUIRES(kLoop);

  // ---- windows
  gtk::Window* find(std::string_view label) REQUIRES(kLoop);
  gtk::Window* find(WebKitWebView* view) REQUIRES(kLoop);
  Status create_window(const WindowOptions& o) REQUIRES(kLoop);
  WebKitWebContext* context_for(const std::string& data_directory);
  WebKitWebView* new_view(const WindowOptions& o);
  void fire(gtk::Window* w, WindowEvent& ev) REQUIRES(kLoop);
  void fire(gtk::Window* w, WindowEventKind kind, bool focused = false) REQUIRES(kLoop);
  bool request_close(gtk::Window* w) REQUIRES(kLoop);  // true when the window was destroyed
  void apply_theme(gtk::Window* w) REQUIRES(kLoop);
  void check_geometry(gtk::Window* w, int x, int y, int width, int height) REQUIRES(kLoop);
  Status show(gtk::Window* w) REQUIRES(kLoop);
  // The second half of show(): the web view into its window, the window on screen.
  void map_now(gtk::Window* w) REQUIRES(kLoop);
  Status hide(gtk::Window* w) REQUIRES(kLoop);
  Status focus(gtk::Window* w) REQUIRES(kLoop);
  std::pair<int, int> position_of(gtk::Window* w);
  // The frame's left and top insets (GDK units): read while mapped, else as last read; 0, 0 for a
  // window never framed.
  std::pair<int, int> insets_of(gtk::Window* w);
  int scale_of(gtk::Window* w);
  GdkMonitor* monitor_of(gtk::Window* w);

  // ---- channel (channel.cpp)
  void install_schemes(WebKitWebContext* context);
  void serve_asset(WebKitURISchemeRequest* request) REQUIRES(kLoop);
  void serve_call(WebKitURISchemeRequest* request) REQUIRES(kLoop);
  const std::shared_ptr<QueuedCallLoop> calls =
      std::make_shared<QueuedCallLoop>(queue, loop_thread, options.diagnostics);
  struct PageHost;  // what the framework's own page commands act through
  void dispatch_event_to_pages(const std::string& event, const std::string& payload_json,
                               const std::string* only_label);
  void dispatch_event_to_natives(const std::string& event, const nlohmann::json& payload);
  void start_automation(WebKitAutomationSession* session);
  WebKitWebView* automation_view() REQUIRES(kLoop);
};

}  // namespace vorna::desktop
