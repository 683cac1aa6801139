// The page protocol, once for every backend: reading a raw call into an Invocation, the
// framework's own commands, and the check of window options. A backend brings only its transport
// (how a request arrives and how its answer leaves) and the few window operations the framework's
// commands need (FrameworkHost).
//
// Threads: everything here runs on the caller's thread and keeps no state beyond a BodyReader's;
// the backends call it on their loop thread.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"
#include "desktop/openable.h"

namespace vorna::desktop {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A page call as the transport received it.
struct RawCall {
  std::string command;                // see command_of_path()
  std::optional<std::string> origin;  // the browser-set Origin header; nullopt: none
  std::string label;                  // the calling web view's window; empty: not one of ours
  std::string method;                 // "POST", "GET", "OPTIONS", ...
  Headers headers;                    // names in lower case; values as sent
  // The body, or why the transport could not read it; a transport fills it in only once
  // read_head() admitted the call.
  Result<std::string> body = std::string();
  std::string page_url;  // the calling web view's address
};

// An answer the reader gives instead of an Invocation; nothing runs for it.
struct EarlyAnswer {
  enum class Kind {
    Preflight,  // 204 to a CORS preflight from the local origin; `headers` says what is allowed
    Refused,    // 403: the gate, a preflight from elsewhere, a request not sent by the page API
    Invalid,    // 400: the body could not be read, is not as long as declared, or is not a JSON
                // object
    TooLarge,   // 413: the body is, or is declared, larger than the command takes
  };
  Kind kind;
  std::string text;  // the error text the page's promise is rejected with (empty for Preflight)
  Headers headers;   // extra answer headers (Preflight only)

  int status() const;
};

// The page object every backend injects into its local pages before any script of theirs
// (page_api.js): window.__VORNA__, which speaks this protocol.
extern const std::string_view kPageApiScript;
// The page object for this platform's addresses (config::kLocalOrigin, config::kChannelBase):
// kPageApiScript with the two addresses it is called with replaced; on Linux kPageApiScript itself.
std::string page_api_script();
// The same for any two addresses (written as JavaScript string literals).
std::string page_api_script(std::string_view origin, std::string_view channel);

// The header the page API declares a body's length in: fetch() does not let a page set
// Content-Length, and WebKit hands a custom scheme's handler none.
inline constexpr std::string_view kBodyLengthHeader = "x-body-length";

// What a transport may read of an admitted call's body.
struct BodyLimit {
  std::string command;
  std::size_t cap = kDefaultBodyCap;    // the command's cap, in bytes
  std::optional<std::size_t> declared;  // the length the request declared, never above `cap`
  std::string too_large;                // the refusal's text for a larger body
  bool strict_json = false;             // the command's JSON body is read strictly
};

// "command <c> refused: the body is larger than <cap>", the cap written as "<n> MiB", "<n> KiB"
// or "<n> bytes".
std::string too_large_text(std::string_view command, std::size_t cap);

// Reads a raw call's head, before any of its body, in this order:
// 1. OPTIONS (a preflight, which WebKit does not send to custom schemes today): Preflight for the
//    local origin ("Access-Control-Allow-Methods: POST", "Access-Control-Allow-Headers" echoing
//    the asked ones or "content-type"), else Refused "preflight refused".
// 2. admit() (channel.h), with `names`: its text, Refused.
// 3. The form: a POST whose content type is application/json or application/octet-stream (a
//    no-cors request cannot send either), else Refused "command <c> refused: not a call through
//    the page API".
// 4. The declared length, from "content-length" or kBodyLengthHeader (the first one present): a
//    value that is not a decimal number is Invalid "command <c> refused: the declared body length
//    <v> is not a number"; one above the command's cap (CommandInfo::body_cap from `names`, else
//    kDefaultBodyCap) is TooLarge with the command's text (CommandInfo::too_large, else
//    too_large_text()).
// An admitted call's body is then read through a BodyReader made with the answer.
std::expected<BodyLimit, EarlyAnswer> read_head(const RawCall& call, const CommandNames& names);

// A body as its pieces arrive, held to its command's cap: it never holds more than cap + 1 bytes
// (one byte over tells a body that is too large). One transport's read at a time; any thread.
class BodyReader {
 public:
  explicit BodyReader(BodyLimit limit);
  // Where the next piece goes: at least one and at most `most` bytes at the end of what arrived
  // (fewer when the reader grows its buffer in steps), never past cap + 1. Empty once over() holds
  // or when `most` is 0.
  std::span<char> room(std::size_t most);
  // `n` bytes (at most the last room's size) were written at the start of the last room.
  void filled(std::size_t n);
  // More arrived than the command takes: stop reading and take().
  bool over() const { return size_ > limit_.cap; }
  std::size_t size() const { return size_; }
  bool strict_json() const { return limit_.strict_json; }
  // Once the body ended or over() holds: the body, or TooLarge (over the cap) or Invalid "command
  // <c> refused: the body is <n> bytes long, not the <d> declared" (a declared length that does
  // not match). Leaves the reader empty.
  std::expected<std::string, EarlyAnswer> take();

 private:
  BodyLimit limit_;
  std::string bytes_;  // bytes_.size() >= size_: the tail beyond size_ is room not yet filled
  std::size_t size_ = 0;
};

// How much of a body a transport reads in one turn of its loop: a large body arrives in turns,
// between which the loop serves everything else.
inline constexpr std::size_t kBodySlice = std::size_t{4} << 20;

// Makes the Invocation of a call read_head() admitted, whose body the transport read (moved, not
// copied): a transport read error is Invalid with the transport's text; for JSON, a text that does
// not parse or is not an object is Invalid "invalid args `body` for command `<c>`: <detail>". The
// text is parsed once, strictly (json::parse_strict, e.g. "duplicate key `<key>`") when
// `strict_json` (BodyReader::strict_json(), from the command's CommandInfo), else leniently.
// Bytes give an empty-object `args`. The Invocation keeps the body exactly as sent and the
// headers as given.
std::expected<Invocation, EarlyAnswer> complete_call(RawCall call, bool strict_json = false);

// The whole of it for a body already in hand: read_head(), the body through a BodyReader (so
// the same caps hold), complete_call().
std::expected<Invocation, EarlyAnswer> read_call(RawCall call, const CommandNames& names);

// The script that hands an event to a page's listeners (window.__VORNA__.__dispatch), run in the
// page by the backend: it does nothing unless the page is on the local origin and has the page
// object, checked again inside the page, so that a navigation between the backend's check and the
// run hands nothing to a page of another origin.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

// The command a request to ipc://localhost/<command> names: the path without its leading slash,
// percent-decoded ("/plugin%3Awindow%7Cshow" -> "plugin:window|show").
std::string command_of_path(std::string_view path);

// The media type of a Content-Type value, lower case, without parameters or surrounding blanks
// ("Application/JSON; charset=utf-8" -> "application/json").
std::string media_type(std::string_view content_type);

// The headers every channel answer carries (the local origin may read it; nothing is cached).
Headers answer_headers();

// The texts of a call that ends without a regular answer.
std::string no_answer_text(std::string_view command);  // "command <c> ended without an answer"
std::string threw_text(std::string_view command,
                       std::string_view what);  // "command <c> failed: <what>"

// The page's own window actions, "plugin:window|<name>", on the calling window.
enum class WindowAction { Show, Minimize, SetFocus, ToggleMaximize, StartDragging, Close };
// "show", "minimize", "set_focus", "toggle_maximize", "start_dragging", "close".
std::string_view action_name(WindowAction action);

// What the framework's own commands need of a backend, on its loop thread.
class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  // Acts on the calling window, which exists when this is called; each action as the App method
  // of that name does it (SetFocus does nothing for a hidden or minimised window). Close is asked
  // after the call has been answered, since it may take the page with it: the host carries it out
  // after the current loop callback, as a close request the window-event handler may prevent.
  virtual Status window_action(WindowAction action, const std::string& label) = 0;
  // To every local page and every native listener.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual std::string app_name() = 0;
  virtual std::string app_version() = 0;

  // The opener and notifications. Each is asked with arguments already checked and calls `done`
  // exactly once, after it has returned (the desktop answers in its own time), from any thread.
  using Done = std::function<void(Status)>;
  // Hands an address that openable_url() accepted to the desktop's default handler for its scheme,
  // without a shell. Fails with "the address could not be opened: <why>".
  virtual void open_url(const std::string& url, Done done) = 0;
  // Shows the folder of an item that revealable_path() accepted in the file manager, with the
  // item selected where the desktop supports it, else the folder itself. Fails with "the folder
  // could not be shown: <why>".
  virtual void reveal_item(const std::string& path, Done done) = 0;
  // Shows a notification for the page of `label`; a click on it reaches the application's
  // notification handler (App::set_notification_handler) with `label`. Fails with "the
  // notification could not be shown: <why>".
  virtual void notify(const std::string& title, const std::string& body, const std::string& label,
                      Done done) = 0;
  // Whether a notification service is there to show notifications now.
  virtual void notifications_available(std::function<void(bool)> done) = 0;
};

// FrameworkHost::window_action for a backend whose App operations act at once on its loop thread:
// each action through the App method of that name on `label`, Close through `close_later`, which
// carries out the close request after the current loop callback. Loop thread.
Status act_on_window(App& app, WindowAction action, const std::string& label,
                     const std::function<void()>& close_later);

// Is `command` in one of the framework's own families ("plugin:window|", "plugin:app|",
// "plugin:event|", "plugin:opener|", "plugin:notification|")? Such a call never reaches the
// application's handler: one the framework does not have is answered with unknown_command_text().
bool in_framework_family(std::string_view command);

// The address a page may have opened: openable_url() in openable.h.

// How a platform writes an absolute path: on Linux from "/"; on Windows from a drive
// (C:\... or C:/...) or a share (\\server\share...), with either separator.
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kPathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kPathStyle = PathStyle::Posix;
#endif
// Whether `path` is absolute as `style` writes it and holds no NUL.
bool is_absolute_path(std::string_view path, PathStyle style);

// The item a page may have revealed: a path absolute as this platform writes it (kPathStyle),
// naming something that exists (a symbolic link counts as what it names). Errors: "cannot reveal
// <path>: not an absolute path", "cannot reveal <path>: no such file or folder", and for any other
// failure to look at it "cannot reveal <path>: <system error text>".
Result<std::string> revealable_path(std::string_view path);

// Carries out an admitted call: one of the framework's families through `host`, else through
// `handler`, which gets the call moved (none: unknown_command_text()). `reply` is called at most
// once here; the host or the handler owns it otherwise. What the handler throws goes through to the
// caller, whose callback boundary answers with threw_text().
//
// The framework's commands and their arguments (an argument error answers
// invalid_argument_text() with the record reader's text (base/record.h): the detail for a
// top-level key, "<path>: <detail>" inside it, e.g. "options.title: missing required key `title`";
// nothing runs):
// - "plugin:window|<action>" (WindowAction) on the calling window; null.
// - "plugin:app|name", "plugin:app|version": the text.
// - "plugin:event|emit" {event: non-empty string ("expected a non-empty string"), payload?}: null
//   first, then the event goes out.
// - "plugin:opener|open_url" {url: string}: openable_url(), then host.open_url(); null.
// - "plugin:opener|reveal_item_in_dir" {path: string}: revealable_path(), then
//   host.reveal_item(); null.
// - "plugin:notification|notify" {options: {title: non-empty string, body?: string or null}}:
//   host.notify(); null. An empty title: "invalid args `options` for command
//   `plugin:notification|notify`: options.title: the title is empty".
// - "plugin:notification|is_permission_granted": whether notifications are available (bool);
//   "plugin:notification|request_permission": "granted" when they are, else "denied". Nothing is
//   asked of the user: the desktop has no per-application permission to give.
void carry_out(Invocation call, FrameworkHost& host, const CommandHandler& handler, Reply reply);

// Options a window can be created with: a label, an absolute address or none (a web view without
// a page, such as one a WebDriver session navigates itself), a finite positive inner size, a
// finite non-negative minimum size, a finite position. The texts: "a window needs a label", "the
// address of the window <l> is not an absolute URL: <url>", "invalid size <w>x<h> for the window
// <l>", "invalid minimum size for the window <l>", "invalid position for the window <l>".
// Whether the label is taken is the backend's question, asked first: a taken label is answered
// "a window labelled <l> already exists" whatever else the options hold.
Status validate(const WindowOptions& options);

}  // namespace vorna::desktop
