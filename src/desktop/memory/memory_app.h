// The in-memory desktop backend: real window state, a real event-loop thread, recordings of what
// the application did, simulated page and user actions, and failures on demand. Unit tests run the
// application against it; it behaves like the GTK backend wherever the application relies on the
// behaviour, and is stricter where the real one is merely lenient.
//
// Loop. The constructor starts the loop thread; the destructor (or stop()) ends it and drops what
// is still queued. Every App method called elsewhere is carried out on the loop thread and waited
// for (bounded by `call_timeout`, "the event loop did not answer"); on the loop thread it acts at
// once. post(), on_loop_thread(), listen(), unlisten() and the set_* hooks need no loop trip.
// Handlers, listeners and shortcut, tray and window-event callbacks run on the loop thread.
//
// Window events come as the GTK backend delivers them. What the window system reports (Focused,
// Resized, Moved, ScaleFactorChanged) is queued: it reaches the window-event handler after the
// operation that caused it has returned. What the program does itself is reported before the call
// returns: close() runs the CloseRequested handler and then, unless prevented, destroys the window
// and fires Destroyed; destroy() fires Destroyed; set_theme() fires ThemeChanged. settle() waits
// until the loop is idle. Every simulated action below runs on the loop thread and then settles
// (from the loop thread itself it acts at once and does not wait).
//
// Windows behave as desktop.h says ("Window behaviour"); here the window manager is simulated:
// the frame has the insets of MemoryAppOptions::frame, monitors are set with set_monitors(), and
// the user's actions below stand for what a real user and window manager do.
// - exit(code): after the current callback the loop saves the window state (when a
//   store is configured), destroys every window (Destroyed reaches the handler), and ends; queued
//   tasks are dropped, later calls fail with "the event loop did not answer".
// - Events reach a page only while its address is on the local origin and its web process lives;
//   reload() and load_url() do not finish a load by themselves: page_loaded() does, as the page
//   would. end_web_process() ends a window's web process as a crash does: the page is gone (no
//   events reach it, it is not finished) until reload() or load_url(), and WebProcessEnded reaches
//   the window-event handler after the call, on the loop, hidden windows included.
// - Save dialogs take the answers the test queues, in the order the dialogs opened; an answer
//   reaches open_save_dialog()'s callback on the loop, after the call has returned, as the real
//   dialog's response does. Dialogs still open when the loop ends (exit or stop()) answer "the app
//   is closing". save_dialog() refuses the loop thread and gives up after call_timeout ("the save
//   dialog got no answer"), withdrawing its dialog.
// - The opener and notifications as pages ask for them ("plugin:opener|...",
//   "plugin:notification|...") answer after the call has returned, on the loop, as the desktop's
//   services do; what was opened, revealed and notified is recorded. A notification service is
//   there unless set_notification_service(false); without one, notifications fail with "the
//   notification could not be shown: no notification service is running" and are not recorded.
//
// Failures on demand name the App method ("create_window", "show", "set_focus", "emit_to",
// "register_shortcut", "outer_position", ...); the label is the window label, the tray id for
// create_tray, the shortcut's text ("Ctrl+Shift+H") for register_shortcut, the parent label for
// save_dialog.
//
// The journal lists what the application asked for, in order: "create main", "show main",
// "hide vorna-x", "focus main", "close main", "destroy main", "minimize main", "unminimize main",
// "toggle_maximize main", "fullscreen main true", "drag main", "title main VORNA",
// "size main 1440x900", "min_size main 1300x880" (or "none"), "position main 10,20",
// "center main", "theme main dark", "webview main false", "reload main",
// "load main app://localhost/app/", "evaluate main",
// "emit_to splash splash-status", "emit splash-ready", "tray main", "register Ctrl+Shift+H",
// "unregister_all", "save_dialog", "notify <title>", "message_box <caption>", "save_window_state",
// "exit 0";
// a page's own window action: "page show splash", "page close vorna-x"; a page's use of the
// opener and notifications: "page open_url <url>", "page reveal_item <path>",
// "page notify <title>". Faults for these name "open_url", "reveal_item" and "notify" with the
// calling window's label.
// Sizes and positions are as the application gave them (logical). A failed call is journalled
// with " (failed)" appended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "desktop/desktop.h"
#include "desktop/loop_app.h"
#include "desktop/memory/faults.h"

namespace vorna::desktop {

class WindowStateStore;
namespace memory_impl {
struct Window;
// What a window last reported by Moved, Resized and ScaleFactorChanged.
struct Geometry {
  PhysicalPosition position;
  PhysicalSize size;
  double scale;
};
}  // namespace memory_impl

// Window decorations around the inner area, in physical pixels.
struct FrameInsets {
  int left = 1;
  int top = 30;
  int right = 1;
  int bottom = 1;
};

struct MemoryAppOptions {
  // The window-state store's file; none: no store (save_window_state does nothing).
  std::optional<std::string> window_state_path;
  LabelRule window_state_kept;  // the labels the store keeps; none: all
  // How long a call from another thread waits for the loop.
  std::chrono::milliseconds call_timeout{10000};
  FrameInsets frame;
  // The answers of the page commands "plugin:app|name" and "plugin:app|version".
  std::string app_name = "VORNA";
  std::string app_version = "0.0.0";
};

// A snapshot of one window.
struct WindowInfo {
  std::string label;
  WindowOptions options;  // as created
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  std::optional<LogicalSize> min_inner_size;
  double scale_factor = 1.0;
  std::optional<std::string> monitor;  // the current monitor's name
  std::string title;
  Theme theme = Theme::System;
  std::string url;
  std::string page_title;
  bool page_finished = false;  // the current page has finished loading
  bool webview_visible = true;
  bool transparent = false;
  int reloads = 0;
  bool web_process = true;  // the web process lives (see end_web_process)
};

// One event delivered to a page.
struct PageEvent {
  std::string label;
  std::string event;
  std::string payload_json;  // compact JSON
  nlohmann::json payload() const;
};

struct Evaluation {
  std::string label;
  std::string url;  // the page it ran in
  std::string script;
};

struct MessageBoxRecord {
  std::string caption;
  std::string text;
  friend bool operator==(const MessageBoxRecord&, const MessageBoxRecord&) = default;
};

struct Notification {
  std::string title;
  std::string body;
  std::string label;  // the window whose page sent it; empty for App::notify()
};

// The answer to a simulated page call.
class CallResult {
 public:
  struct State;
  explicit CallResult(std::shared_ptr<State> state);
  // The answer as the page gets it (a value has been through JSON text); fails with "no answer
  // within <ms> ms" when none came in time. A handler that drops the reply unanswered gives
  // "command <name> ended without an answer".
  Result<nlohmann::json> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same as the response's text: the value's JSON text with its members in the order they
  // were sent, or the error text.
  Result<std::string> wait_text(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

class MemoryApp final : public LoopApp<memory_impl::Window> {
 public:
  explicit MemoryApp(MemoryAppOptions options = {});
  ~MemoryApp() override;
  MemoryApp(const MemoryApp&) = delete;
  MemoryApp& operator=(const MemoryApp&) = delete;

  // ---- App (the window operations, hooks and listeners are LoopApp's) -----------------------
  void post(std::function<void()> task) override EXCLUDES(mu_);
  bool on_loop_thread() const override;
  void exit(int code) override EXCLUDES(mu_);
  Status create_tray(TrayOptions options) override EXCLUDES(mu_);
  // A tray icon exists and the simulated host is there.
  bool tray_shown() override EXCLUDES(mu_);
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override
      EXCLUDES(mu_);
  Status unregister_all_shortcuts() override EXCLUDES(mu_);
  Result<std::optional<std::string>> save_dialog(const SaveDialogOptions& options) override
      EXCLUDES(mu_);
  Status notify(const std::string& title, const std::string& body) override EXCLUDES(mu_);
  Status message_box(const std::string& caption, const std::string& text) override EXCLUDES(mu_);
  Status save_window_state() override EXCLUDES(mu_);

  // ---- loop --------------------------------------------------------------------------------
  // Ends the loop thread without the exit sequence; queued tasks are dropped. Idempotent.
  void stop() EXCLUDES(mu_);
  // Waits until nothing is queued and no task runs (or the loop has ended). False on timeout or
  // when called on the loop thread.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) EXCLUDES(mu_);
  // The exit code once the exit sequence has finished.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  std::optional<int> exit_code() const EXCLUDES(mu_);

  // ---- the machine -------------------------------------------------------------------------
  // Replaces the monitors (none is allowed); windows stay where they are.
  void set_monitors(std::vector<Monitor> monitors, size_t primary = 0) EXCLUDES(mu_);

  // ---- simulated page actions --------------------------------------------------------------
  // A page call takes the real channel's path: admit() (origin, window, capability), the form of
  // the request (a JSON or byte body, told by its content type), its declared length against the
  // command's body cap, the body read a slice per turn of the loop (kBodySlice; other calls run
  // in between) and never past the cap, the body (a JSON object), the
  // framework's own commands ("plugin:window|show|minimize|set_focus|toggle_maximize|
  // start_dragging|close", "plugin:app|name|version", "plugin:event|emit"), then the command
  // handler. Every refusal is an answer.
  //
  // `origin` is the request's Origin header (nullopt: none). A window whose page is not on the
  // local origin sends its page's origin whatever `origin` says. A JSON call sends the compact
  // text of `args` with "content-type: application/json" and its length declared
  // ("x-body-length"), as the page object does.
  CallResult invoke(const std::string& label, const std::optional<std::string>& origin,
                    const std::string& command, const nlohmann::json& args) EXCLUDES(mu_);
  // The same, with the page's own origin.
  CallResult invoke(const std::string& label, const std::string& command,
                    const nlohmann::json& args) EXCLUDES(mu_);
  CallResult invoke(const std::string& label, const std::string& command) EXCLUDES(mu_);
  // A call with a body as given. Without a content-type header it is a byte call
  // ("application/octet-stream"); with "application/json" the body is read as JSON text (so a
  // test can send text no JSON value prints, like duplicate keys). Header names are lower-cased.
  CallResult invoke_raw(const std::string& label, const std::optional<std::string>& origin,
                        const std::string& command, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) EXCLUDES(mu_);
  // The web view starts showing `url` (the page is not finished yet; no hook).
  Status navigate(const std::string& label, const std::string& url) EXCLUDES(mu_);
  // A load of `url` finished: sets the address and page title, then runs the page-load hook.
  // Fails while the window's web process has ended and no load was asked since.
  Status page_loaded(const std::string& label, const std::string& url,
                     const std::string& page_title = {}) EXCLUDES(mu_);
  // The window's web process ends (a crash, `kill -9`, an out-of-memory end): see the class
  // comment. Fails for an unknown window.
  Status end_web_process(const std::string& label, WebProcessEnd reason = WebProcessEnd::Crashed)
      EXCLUDES(mu_);
  // The page object's emit(): the call "plugin:event|emit" through the channel. The event goes to
  // every local page and every native listener; a page off the local origin is refused.
  Status page_emit(const std::string& label, const std::string& event,
                   const nlohmann::json& payload) EXCLUDES(mu_);

  // ---- simulated user actions --------------------------------------------------------------
  // The user acts on windows on screen: these fail for a hidden window (move_window, which also
  // stands for the window manager's own placement, does not).
  Status user_close(const std::string& label) EXCLUDES(mu_);  // the close button
  Status user_minimize(const std::string& label) EXCLUDES(mu_);
  Status user_restore(const std::string& label) EXCLUDES(mu_);  // un-minimises and focuses
  Status user_focus(const std::string& label) EXCLUDES(mu_);    // clicks a visible window
  Status focus_elsewhere() EXCLUDES(mu_);                       // another program takes the focus
  Status move_window(const std::string& label, PhysicalPosition outer_position) EXCLUDES(mu_);
  Status tray_activate() EXCLUDES(mu_);  // left click, button released
  Status tray_click(const TrayClick& click) EXCLUDES(mu_);
  Status tray_menu(const std::string& item_id) EXCLUDES(mu_);
  // The desktop's tray host (the panel that shows the icon) goes away or comes back; there is one
  // from the start. While it is away tray_shown() is false and the icon cannot be clicked:
  // tray_activate, tray_click and tray_menu fail with "no tray host shows the icon".
  void set_tray_host(bool present) EXCLUDES(mu_);
  // A registered shortcut's handler gets Pressed once while it is held, Released on release;
  // an unregistered one does nothing.
  Status press_shortcut(const Shortcut& shortcut) EXCLUDES(mu_);
  Status release_shortcut(const Shortcut& shortcut) EXCLUDES(mu_);
  // Another program grabs `shortcut`: registering it fails from now on.
  void hold_shortcut_elsewhere(const Shortcut& shortcut) EXCLUDES(mu_);
  // The user clicks the notification notifications()[index]: the notification handler runs with
  // its label. Fails with "there is no notification <index>".
  Status click_notification(size_t index) EXCLUDES(mu_);
  // The desktop's notification service comes or goes; there is one from the start.
  void set_notification_service(bool present) EXCLUDES(mu_);
  // The user presses OK in every message box on screen: they go.
  Status close_message_boxes() EXCLUDES(mu_);
  // Queues the user's answer to a save dialog (nullopt: cancel), used in order.
  void answer_save_dialog(std::optional<std::string> path) EXCLUDES(mu_);

  // ---- failures on demand ------------------------------------------------------------------
  void fail_next(std::string op, std::string label = {}, std::string text = {});
  void fail_always(std::string op, std::string label = {}, std::string text = {});
  void clear_faults();

  // ---- held creations ----------------------------------------------------------------------
  // The next create_window of `label` called off the loop thread waits, before it reaches the
  // loop, until release_creation(label) or stop(); later ones go on. A test makes a race come out
  // one way: another call arrives while the first creation is held.
  void hold_creation(const std::string& label) EXCLUDES(hold_mu_);
  // A held create_window waits now.
  bool creation_waiting(const std::string& label) const EXCLUDES(hold_mu_);
  void release_creation(const std::string& label) EXCLUDES(hold_mu_);

  // ---- recordings (any thread) -------------------------------------------------------------
  std::optional<WindowInfo> window(const std::string& label) const EXCLUDES(mu_);
  std::vector<WindowInfo> windows() const EXCLUDES(mu_);  // creation order
  std::optional<std::string> focused_window() const EXCLUDES(mu_);
  std::vector<PageEvent> page_events() const EXCLUDES(mu_);
  std::vector<PageEvent> page_events(const std::string& label) const EXCLUDES(mu_);
  std::vector<Evaluation> evaluations() const EXCLUDES(mu_);
  std::vector<std::string> journal() const EXCLUDES(mu_);
  void clear_journal() EXCLUDES(mu_);
  std::vector<Notification> notifications() const EXCLUDES(mu_);
  // The message boxes on screen, in the order shown.
  std::vector<MessageBoxRecord> message_boxes() const EXCLUDES(mu_);
  // The addresses handed to the default handler, in order.
  std::vector<std::string> opened_urls() const EXCLUDES(mu_);
  // The paths shown in the file manager, in order.
  std::vector<std::string> revealed_items() const EXCLUDES(mu_);
  // Every dialog shown, in order.
  std::vector<SaveDialogOptions> save_dialogs() const EXCLUDES(mu_);
  size_t open_dialogs() const EXCLUDES(mu_);  // shown and not answered yet
  std::vector<TrayOptions> trays() const EXCLUDES(mu_);
  std::vector<Shortcut> shortcuts() const EXCLUDES(mu_);  // registered, in order
  // What the real backend reports on standard error: a command answered twice or never answered
  // while the application kept running, a handler or task that threw.
  std::vector<std::string> protocol_errors() const;

  struct Protocol;

 private:
  using Window = memory_impl::Window;
  struct Registered {
    Shortcut shortcut;
    std::shared_ptr<ShortcutHandler> handler;
  };

  // ---- LoopApp's primitives
  bool queue_task(std::function<void()> task) override EXCLUDES(mu_);
  void callback_threw(const std::string& line) override;
  // The journal entry (when the operation has one) and the failures on demand.
  Status admit(const Operation& op) override REQUIRES(kLoop) EXCLUDES(mu_);
  void answered(const Operation& op, bool succeeded) override REQUIRES(kLoop) EXCLUDES(mu_);
  void creating(const std::string& label) override EXCLUDES(hold_mu_);
  void show_save_dialog(const SaveDialogOptions& options,
                        std::shared_ptr<DialogAnswer> answer) override REQUIRES(kLoop)
      EXCLUDES(mu_);
  Window* find_window(const std::string& label) override REQUIRES(kLoop) EXCLUDES(mu_);
  std::vector<std::string> labels_in_order() override REQUIRES(kLoop) EXCLUDES(mu_);
  Status open_window(const WindowOptions& options) override REQUIRES(kLoop) EXCLUDES(mu_);
  Status show_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  Status hide_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  Status focus_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void request_close(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void destroy_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void minimize_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void unminimize_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void toggle_maximize_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void set_window_fullscreen(Window& w, bool fullscreen) override REQUIRES(kLoop) EXCLUDES(mu_);
  void start_dragging_window(Window&) override REQUIRES(kLoop) {}
  bool window_visible(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  bool window_minimized(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  bool window_maximized(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  bool window_fullscreen(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void set_window_title(Window& w, const std::string& title) override REQUIRES(kLoop) EXCLUDES(mu_);
  std::string window_title(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  PhysicalPosition window_outer_position(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  PhysicalPosition window_inner_position(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  PhysicalSize window_outer_size(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  PhysicalSize window_inner_size(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  double window_scale(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void set_window_inner_size(Window& w, LogicalSize size) override REQUIRES(kLoop) EXCLUDES(mu_);
  void set_window_min_size(Window& w, std::optional<LogicalSize> size) override REQUIRES(kLoop)
      EXCLUDES(mu_);
  void set_window_position(Window& w, LogicalPosition position) override REQUIRES(kLoop)
      EXCLUDES(mu_);
  Status center_window(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void set_window_theme(Window& w, Theme theme) override REQUIRES(kLoop) EXCLUDES(mu_);
  std::optional<Monitor> window_monitor(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  std::optional<Monitor> primary_monitor_now() override REQUIRES(kLoop) EXCLUDES(mu_);
  std::vector<Monitor> monitors_now() override REQUIRES(kLoop) EXCLUDES(mu_);
  void set_view_visible(Window& w, bool visible) override REQUIRES(kLoop) EXCLUDES(mu_);
  void reload_view(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void load_view_url(Window& w, const std::string& url) override REQUIRES(kLoop) EXCLUDES(mu_);
  std::string view_url(Window& w) override REQUIRES(kLoop) EXCLUDES(mu_);
  void evaluate_in_view(Window& w, const std::string& script) override REQUIRES(kLoop)
      EXCLUDES(mu_);
  void emit_to_pages(const std::string& event, const nlohmann::json& payload, Window* only) override
      REQUIRES(kLoop) EXCLUDES(mu_);

  void loop_main() EXCLUDES(mu_);
  void run_exit_sequence() EXCLUDES(mu_);
  Status simulate(std::function<Status()> action) EXCLUDES(mu_);

  // With mu_ held.
  void enqueue_locked(std::function<void()> task) REQUIRES(mu_);
  void journal_locked(std::string entry) REQUIRES(mu_);
  Status notify_locked(Notification notification) REQUIRES(mu_);
  Window* find_locked(const std::string& label) const REQUIRES(mu_);
  // fn(window) for the window labelled `label`; without one, fails with "no window labelled
  // <label>" (in fn's result type) and fn does not run.
  template <class F>
  std::invoke_result_t<F&, Window&> with_window_locked(const std::string& label, F fn)
      REQUIRES(mu_);
  std::optional<size_t> monitor_of_locked(const Window& w) const REQUIRES(mu_);
  double scale_locked(const Window& w) const REQUIRES(mu_);
  PhysicalSize frame_size_locked(const Window& w) const REQUIRES(mu_);
  PhysicalPosition effective_position_locked(const Window& w) const REQUIRES(mu_);
  PhysicalSize effective_inner_locked(const Window& w) const REQUIRES(mu_);
  PhysicalSize min_physical_locked(const Window& w) const REQUIRES(mu_);
  WindowInfo info_locked(const Window& w) const REQUIRES(mu_);
  void post_event_locked(const std::string& label, WindowEvent event) REQUIRES(mu_);
  void move_focus_locked(const std::optional<std::string>& label) REQUIRES(mu_);
  void remove_window_locked(const std::string& label) REQUIRES(mu_);
  using Geometry = memory_impl::Geometry;
  Geometry geometry_locked(const Window& w) const REQUIRES(mu_);
  void report_geometry_locked(Window& w, bool force_resized = false) REQUIRES(mu_);
  void show_locked(Window& w) REQUIRES(mu_);
  void minimize_locked(Window& w) REQUIRES(mu_);
  void unminimize_locked(Window& w) REQUIRES(mu_);

  void close_now(const std::string& label) EXCLUDES(mu_);
  void deliver_to_pages(const std::string& event, const nlohmann::json& payload) EXCLUDES(mu_);
  CallResult dispatch(const std::string& label, const std::optional<std::string>& origin,
                      const std::string& command, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers, bool own_origin)
      EXCLUDES(mu_);
  void handle_call(const std::shared_ptr<CallResult::State>& state, const std::string& label,
                   const std::optional<std::string>& origin, const std::string& command,
                   std::string body,
                   const std::vector<std::pair<std::string, std::string>>& headers, bool own_origin)
      EXCLUDES(mu_);
  struct PageHost;  // what the framework's own page commands act through

  // Waits while a hold of hold_creation() is on `label`; takes the hold first if it is unused.
  void wait_if_held(const std::string& label) EXCLUDES(hold_mu_);
  struct CreationHold {
    bool taken = false;  // a create_window waits on it
  };
  mutable Mutex hold_mu_;
  std::condition_variable hold_cv_;
  std::map<std::string, CreationHold> holds_ GUARDED_BY(hold_mu_);
  bool holds_stopped_ GUARDED_BY(hold_mu_) = false;

  const MemoryAppOptions options_;
  std::unique_ptr<WindowStateStore> store_;
  std::shared_ptr<Protocol> protocol_;
  FaultPlan faults_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool loop_ended_ GUARDED_BY(mu_) = false;
  bool exit_requested_ GUARDED_BY(mu_) = false;
  bool exited_ GUARDED_BY(mu_) = false;
  int exit_code_ GUARDED_BY(mu_) = 0;

  // The journal entries of the operations under way (they nest: a creation restores geometry),
  // marked " (failed)" when their operation fails.
  struct Pending {
    size_t at;
    std::string entry;  // empty: not journalled
  };
  std::vector<Pending> pending_ GUARDED_BY(mu_);

  std::vector<std::unique_ptr<Window>> windows_ GUARDED_BY(mu_);
  std::optional<std::string> focused_ GUARDED_BY(mu_);
  std::vector<Monitor> monitors_ GUARDED_BY(mu_);
  size_t primary_ GUARDED_BY(mu_) = 0;

  std::vector<Registered> registered_ GUARDED_BY(mu_);
  std::vector<Shortcut> held_elsewhere_ GUARDED_BY(mu_);
  std::vector<Shortcut> pressed_ GUARDED_BY(mu_);
  std::vector<TrayOptions> trays_ GUARDED_BY(mu_);
  bool tray_host_ GUARDED_BY(mu_) = true;
  std::deque<std::optional<std::string>> dialog_answers_ GUARDED_BY(mu_);
  struct OpenDialog {
    uint64_t id;
    std::shared_ptr<DialogAnswer> answer;
  };
  std::deque<OpenDialog> open_dialogs_ GUARDED_BY(mu_);
  uint64_t next_dialog_ GUARDED_BY(mu_) = 1;
  // Hands queued answers to open dialogs, each on the loop.
  void pair_dialogs_locked() REQUIRES(mu_);
  // Shows a dialog (journal, faults) and keeps it open under `id`. Loop thread.
  void show_dialog(const SaveDialogOptions& options, uint64_t id,
                   std::shared_ptr<DialogAnswer> answer) REQUIRES(kLoop) EXCLUDES(mu_);

  std::vector<PageEvent> page_events_ GUARDED_BY(mu_);
  std::vector<Evaluation> evaluations_ GUARDED_BY(mu_);
  std::vector<std::string> journal_ GUARDED_BY(mu_);
  std::vector<Notification> notifications_ GUARDED_BY(mu_);
  std::vector<MessageBoxRecord> message_boxes_ GUARDED_BY(mu_);
  bool notification_service_ GUARDED_BY(mu_) = true;
  std::vector<std::string> opened_urls_ GUARDED_BY(mu_);
  std::vector<std::string> revealed_items_ GUARDED_BY(mu_);
  std::vector<SaveDialogOptions> save_dialogs_ GUARDED_BY(mu_);

  std::thread thread_;
  std::thread::id loop_id_;
};

}  // namespace vorna::desktop
