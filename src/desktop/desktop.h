// The desktop seam: what the application needs of the windowing framework. Three backends
// implement it: gtk/ (GTK 3 + WebKitGTK, the real one on Linux), windows/ (Win32 + WebView2, the
// cross build's) and memory/ (in-memory state for unit tests).
//
// Threads. Every backend has one event-loop thread that owns all windows and web views. Every
// method of `App` may be called from any thread: called on the loop thread it acts at once; called
// elsewhere it is carried out on the loop thread and the caller waits for the result (bounded: a
// loop that does not answer within 10 s fails the call with "the event loop did not answer").
// Handlers set with set_* and listen() run on the loop thread.
//
// Errors. Window operations answer a Status / Result with a plain text; callers that are told to
// ignore a failure simply drop it.
//
// Window behaviour the application may rely on, on every backend (the contract suite checks it):
// - A window is created hidden, placed (options.position converted with the scale factor of the
//   monitor under it, else centred on the primary work area), given the window-state store's saved
//   geometry, then shown when options.visible.
// - Outer size = inner size + the frame insets when decorated; position means the outer
//   position. The inner position is the frame's left and top insets further in, once the window
//   has its frame: a decorated window gets it at its first show (until then, and while full
//   screen, the inner position is the position). A maximised window fills its monitor's work area,
//   a full-screen one the monitor; size and position calls on it change the normal geometry it
//   returns to.
// - A window's monitor is the one holding the centre of its outer rectangle, else the one it
//   overlaps most, else none; its scale factor is that monitor's (the primary's when none).
//   Logical sizes and positions are converted with the window's scale factor at the time of the
//   call; moving keeps the physical size.
// - The minimum inner size is enforced by set_inner_size and by setting a larger minimum.
// - hide() keeps the position. A hidden or minimised window does not take the focus: set_focus on
//   it does nothing. unminimize() is carried out on the loop after it returns, as the window
//   manager does it (is_minimized() stays true until then); set_focus() on a window whose
//   un-minimise is under way gives it the focus once it is back. Every show() of a window with
//   options.focus takes the focus (the first and each after a hide). Hiding,
//   minimising or destroying the focused window leaves no window of ours focused.
// - Window events: what the window system reports (Focused, Resized, Moved, ScaleFactorChanged)
//   reaches the window-event handler after the operation that caused it has returned; what the
//   program does itself is reported before the call returns (close(), destroy(), set_theme()'s
//   ThemeChanged).
// - Focused comes as lost before gained. Only a window on screen reports Resized (also for
//   minimise, restore, maximise and full screen), Moved and ScaleFactorChanged; a hidden window
//   reports what changed when it is shown again, and its first show reports Resized and Moved.
//
// Units. "Logical" sizes and positions are device-independent pixels; "physical" ones are pixels
// of the screen (logical × scale factor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorna::desktop {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct PhysicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the work area leaves out panels and docks
  PhysicalSize work_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

enum class Theme { Light, Dark, System };

struct WindowOptions {
  std::string label;
  // Absolute address: the local origin (config::kLocalOrigin: app://localhost/... on Linux,
  // http://vorna.localhost/... on Windows) or any other; empty: no page.
  std::string url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // empty: centred on the primary monitor
  bool decorations = true;
  bool transparent = false;  // window and web view get a transparent background
  bool visible = true;
  bool always_on_top = false;
  bool resizable = true;
  bool maximizable = true;
  bool focus = true;           // take the focus when first shown
  std::string browser_args;    // extra browser arguments of this web view
  std::string data_directory;  // empty: the application's default
  // "#rrggbb": what the window shows from the moment it is on screen until its page draws (the
  // page's own background, so its first frame changes nothing else), and the same under a dark
  // system theme (empty: `background`). Empty: the platform's.
  std::string background;
  std::string background_dark;
};

// A rule on window labels (which labels a component takes in), e.g. config::keeps_window_state.
using LabelRule = std::function<bool(std::string_view label)>;

// The geometry the window-state store keeps.
struct WindowState {
  PhysicalPosition position;  // outer position
  PhysicalSize size;          // inner size
  bool maximized = false;
  bool fullscreen = false;
  // Where the inner area sat in the frame: inner position less outer position (both 0 for a
  // window without a frame), so that a window reopened without its frame has its content where
  // it was.
  PhysicalPosition frame_offset;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// One command from a page. The backend fills `window_label` from the web view that sent it and
// `origin` from the request's browser-set Origin, and has already refused the call unless the
// capability check passed (config::may_invoke).
struct Invocation {
  std::string command;
  std::string window_label;
  std::string origin;
  std::string page_url;  // the calling web view's address when the call arrived
  std::shared_ptr<const nlohmann::json> args;  // the JSON body; an empty object for raw calls
  std::string body;                            // the body as sent: the JSON text, or the raw bytes
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool raw = false;                                          // the page sent bytes, not JSON

  const std::string* header(std::string_view name) const;
};

// Answers an invocation exactly once, from any thread. A value is JSON, sent with its object
// members in the order they were added (answers whose member order is part of their contract
// build an ordered_json); an error is the text the page's promise is rejected with.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

enum class WindowEventKind {
  CloseRequested,  // the user (or close()) asks to close: handlers may prevent it
  Destroyed,
  Resized,  // also minimise and restore; Resized and Moved come only from a window on screen
  Moved,
  Focused,  // `focused` tells gained or lost
  ScaleFactorChanged,
  ThemeChanged,
  // The window's web process ended (`web_process` says why): its page is gone and the web view
  // shows nothing until a page loads again (reload() or load_url()). Reported on the loop after
  // the process has ended, hidden windows included.
  WebProcessEnded,
};

// Why a web process ended: it crashed (or was killed), went over its memory limit, or the
// framework ended it.
enum class WebProcessEnd { Crashed, OutOfMemory, Terminated };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
  // For WebProcessEnded.
  WebProcessEnd web_process = WebProcessEnd::Crashed;
};

enum class ShortcutState { Pressed, Released };

enum class Modifier : uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };

// A parsed global shortcut: modifier bits and one key named as the accelerator grammar names it
// ("A".."Z", "0".."9", "F1".."F24", "Space", "Enter", ...).
struct Shortcut {
  uint8_t modifiers = 0;
  std::string key;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
  bool double_click = false;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // PNG bytes
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayClick&)> on_click;
};

struct SaveDialogOptions {
  std::string parent_label;  // the window the dialog belongs to; may be empty
  std::string title;
  std::string default_name;
  std::string filter_name;              // "CSV file"
  std::vector<std::string> extensions;  // without dot
};

// What a save dialog answers: the chosen path, nullopt when the user cancelled, or an error.
using SaveDialogDone = std::function<void(Result<std::optional<std::string>>)>;

// The largest body a page call may bring unless its command says otherwise: room for the JSON
// arguments of any command that takes no file.
inline constexpr std::size_t kDefaultBodyCap = std::size_t{1} << 20;  // 1 MiB

// What the application knows of a command name: whether it has such a command, and the largest
// body a page may send it (a larger one is refused before the handler, see read_head() in
// protocol.h).
struct CommandInfo {
  // A plain yes or no: a command of the application taking kDefaultBodyCap, or none.
  CommandInfo(bool known) : known(known) {}  // implicit, so a name check may answer a bool
  // A command of the application that takes bodies up to `body_cap` bytes; a larger one is
  // refused with `too_large` (empty: the channel's own text, too_large_text() in protocol.h).
  // A JSON body is read strictly (json::parse_strict: a key given twice is refused) when
  // `strict_json`, else leniently.
  static CommandInfo taking(std::size_t body_cap, std::string too_large = {},
                            bool strict_json = false) {
    CommandInfo info(true);
    info.body_cap = body_cap;
    info.too_large = std::move(too_large);
    info.strict_json = strict_json;
    return info;
  }

  bool known = false;
  std::size_t body_cap = kDefaultBodyCap;
  std::string too_large;
  bool strict_json = false;
};

// Start-up and page-load hooks get the app, since they outlive nothing.
class App;
// Gets the call to keep: the body moves on with it rather than being copied.
using CommandHandler = std::function<void(Invocation, Reply)>;
// What the application knows of a command name (the framework's own are known anyway, each
// taking kDefaultBodyCap).
using CommandNames = std::function<CommandInfo(std::string_view command)>;
using PageLoadHandler = std::function<void(const std::string& label, const std::string& url)>;
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent&)>;
using EventHandler = std::function<void(const nlohmann::json& payload)>;
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;
// `label`: the window whose page sent the notification; empty for one sent by App::notify().
using NotificationHandler = std::function<void(const std::string& label)>;

class App {
 public:
  virtual ~App() = default;

  // ---- event loop --------------------------------------------------------------------------
  // Queues `task` for the loop thread. Safe from any thread, also before run() and from the loop
  // thread itself (it then runs after the current callback).
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;
  // Asks the loop to end; run() then returns `code`.
  virtual void exit(int code) = 0;

  // ---- hooks (set before run()) ------------------------------------------------------------
  virtual void set_command_handler(CommandHandler handler) = 0;
  // The names the command handler answers. A name that is neither one of these nor one of the
  // framework's own gets the framework's unknown-command answer before the capability check, so
  // a page learns "not found" rather than "not allowed" for a name that exists nowhere. Its answer
  // also gives the command's body cap. Unset: every name goes on to the capability check and
  // takes kDefaultBodyCap.
  virtual void set_command_names(CommandNames names) = 0;
  virtual void set_page_load_handler(PageLoadHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Runs when the user clicks one of the app's notifications (its default action).
  virtual void set_notification_handler(NotificationHandler handler) = 0;

  // ---- windows -----------------------------------------------------------------------------
  // Fails with "a window labelled <label> already exists" for a label in use. The window-state
  // store's saved geometry for the label (when there is one) is applied before it is first shown.
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;  // creation order
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  // A hidden or minimised window does not take the focus: the call then does nothing. A window
  // whose un-minimise is under way takes the focus once it is back.
  virtual Status set_focus(const std::string& label) = 0;
  // A close request: the window-event handler sees CloseRequested and may prevent it. The handler
  // runs, and the window is destroyed (Destroyed) unless prevented, before close() returns.
  virtual Status close(const std::string& label) = 0;
  // Closes without asking; Destroyed reaches the handler before destroy() returns.
  virtual Status destroy(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  // The window manager carries it out after the call returns: is_minimized() may still answer
  // true for a moment, and Resized reports the change.
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status toggle_maximize(const std::string& label) = 0;
  virtual Status set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Status start_dragging(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<bool> is_maximized(const std::string& label) = 0;
  virtual Result<bool> is_fullscreen(const std::string& label) = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  virtual Result<std::string> title(const std::string& label) = 0;

  // The corner of the window with its frame (the frame the window manager draws around a
  // decorated window; the inner area itself for one without). set_position, center and
  // WindowOptions::position place this corner.
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  // The corner of the inner area (the content): outer_position plus the frame's left and top
  // insets. A window has no frame while full screen, nor before the window manager first framed
  // it: until its first show a decorated window answers outer_position. A hidden window answers
  // with the frame it had when last on screen.
  virtual Result<PhysicalPosition> inner_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Status set_inner_size(const std::string& label, LogicalSize size) = 0;
  virtual Status set_min_inner_size(const std::string& label, std::optional<LogicalSize> size) = 0;
  virtual Status set_position(const std::string& label, LogicalPosition position) = 0;
  // Centres the window with its frame on the work area of its monitor; a window not placed yet
  // (created without a position, not shown) or on no monitor is centred on the primary one.
  virtual Status center(const std::string& label) = 0;
  virtual Status set_theme(const std::string& label, Theme theme) = 0;

  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // ---- web views ---------------------------------------------------------------------------
  virtual Status set_webview_visible(const std::string& label, bool visible) = 0;
  virtual Status reload(const std::string& label) = 0;
  // The web view loads `url`, an absolute address (else "not an absolute URL: <url>"); the
  // page-load hook runs once it has loaded. Also brings back a page whose web process ended.
  virtual Status load_url(const std::string& label, const std::string& url) = 0;
  virtual Result<std::string> url(const std::string& label) = 0;
  // Runs `script` in the window's top frame; the result is not awaited.
  virtual Status evaluate(const std::string& label, const std::string& script) = 0;

  // ---- events ------------------------------------------------------------------------------
  // To one window's page, when that page is on the local origin (others get nothing).
  virtual Status emit_to(const std::string& label, const std::string& event,
                         const nlohmann::json& payload) = 0;
  // To every local page and every native listener.
  virtual Status emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Native listeners: events that pages emit and events that native code emits.
  virtual uint64_t listen(const std::string& event, EventHandler handler) = 0;
  virtual void unlisten(uint64_t id) = 0;

  // ---- tray --------------------------------------------------------------------------------
  virtual Status create_tray(TrayOptions options) = 0;
  // Whether a tray host shows our icon now: false before create_tray, on a desktop without a tray
  // and while no host is there (it may come and go while the app runs). Any thread.
  virtual bool tray_shown() = 0;

  // ---- global shortcuts --------------------------------------------------------------------
  // Fails when the combination is already registered by this app or held by another program.
  virtual Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  virtual Status unregister_all_shortcuts() = 0;

  // ---- file dialog and notifications --------------------------------------------------------
  // Shows the save dialog and returns at once, so that no thread waits while the user thinks.
  // `done` runs exactly once, on the loop thread: the chosen path, nullopt when the user cancels,
  // the framework's text when the dialog cannot be shown, or "the app is closing" when the loop
  // ends with the dialog open. Once the loop has ended it runs at once on the caller's thread
  // with "the event loop did not answer". Any thread, the loop thread included.
  virtual void open_save_dialog(const SaveDialogOptions& options, SaveDialogDone done) = 0;
  // open_save_dialog() waited for: blocks the calling thread, which must not be the loop thread.
  virtual Result<std::optional<std::string>> save_dialog(const SaveDialogOptions& options) = 0;
  // Shows a desktop notification with the app's icon and waits for the notification service to
  // take it (bounded); fails with "the notification could not be shown: <why>" (no service, a
  // refusal). A click on it runs the notification handler with an empty label.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // Shows the system's message box for an error, owned by no window: `caption` as its title,
  // `text`, the error icon and an OK button. It does not wait for the user: it answers once the
  // box is up, the app runs on meanwhile, and the box goes when the user presses OK.
  virtual Status message_box(const std::string& caption, const std::string& text) = 0;

  // ---- window-state store ------------------------------------------------------------------
  // Saves size, position, maximised and full-screen state of every open window the store keeps.
  virtual Status save_window_state() = 0;
};

// The launch-at-login registrar: an entry that starts this executable with "--autostart".
class AutostartRegistrar {
 public:
  virtual ~AutostartRegistrar() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// The deep-link registrar: registers the URL scheme for the current user and picks links out of
// argument lists.
class DeepLinkRegistrar {
 public:
  virtual ~DeepLinkRegistrar() = default;
  virtual Status register_schemes() = 0;
  // The links of this process's own start, in argument order.
  virtual Result<std::vector<std::string>> current_links() = 0;
  // Picks the links out of a second start's arguments and emits "deep-link://new-url" with them
  // (nothing when there are none).
  virtual void handle_second_start(const std::vector<std::string>& args) = 0;
};

}  // namespace vorna::desktop
