/*
 * Turns a page's raw request into a command call and carries it out. read_head judges the request
 * without its body and yields a BodyLimit, a BodyReader collects the body under that limit, and
 * complete_call parses the result into an Invocation; read_call runs these steps for a body
 * already in memory. An EarlyAnswer on the error side ends the path at any step, also for a
 * preflight that succeeds. carry_out then serves the framework's own commands through the
 * FrameworkHost and passes the others to the handler. The rest builds page scripts and shared
 * error texts and checks paths and window options.
 */
#include "desktop/protocol.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "desktop/channel.h"

namespace vorna::desktop {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kBytes = "application/octet-stream";

// The match is exact, and the literal names asked for here are in lower case, so the headers must
// arrive with lower-case names. The first match wins, and the pointer is good only as long as the
// headers are.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

EarlyAnswer refused(std::string text) { return {EarlyAnswer::Kind::Refused, std::move(text), {}}; }
EarlyAnswer invalid(std::string text) { return {EarlyAnswer::Kind::Invalid, std::move(text), {}}; }

// Finite and far from what a window system can place.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < 1e7; }

std::string num(double v) { return fmt::format("{}", v); }

}  // namespace

int EarlyAnswer::status() const {
  switch (kind) {
    case Kind::Preflight:
      return 204;
    case Kind::Refused:
      return 403;
    case Kind::Invalid:
      return 400;
    case Kind::TooLarge:
      return 413;
  }
  // Reached only by a value that no case above names.
  return 400;
}

namespace {

EarlyAnswer too_large(const BodyLimit& limit) {
  return {EarlyAnswer::Kind::TooLarge, limit.too_large, {}};
}

// A declared length: decimal digits only, no sign, no blanks; nullopt otherwise (or past size_t).
std::optional<std::size_t> decimal(std::string_view text) {
  // Nineteen digits is the most that cannot overflow 64 bits: 9999999999999999999 is still below
  // 2^64, while some numbers of twenty digits are not. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + std::size_t(ch - '0');
  }
  return n;
}

}  // namespace

std::string too_large_text(std::string_view command, std::size_t cap) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  // Uses the largest unit that divides the cap exactly: 2097152 gives "2 MiB", 16384 gives "16
  // KiB", and 1536 stays "1536 bytes".
  std::string size = cap >= kMiB && cap % kMiB == 0   ? fmt::format("{} MiB", cap / kMiB)
                     : cap >= kKiB && cap % kKiB == 0 ? fmt::format("{} KiB", cap / kKiB)
                                                      : fmt::format("{} bytes", cap);
  return "command " + std::string(command) + " refused: the body is larger than " + size;
}

std::expected<BodyLimit, EarlyAnswer> read_head(const RawCall& call, const CommandNames& names) {
  const std::string& command = call.command;
  // A preflight is answered before admit, whatever its command or label; only the origin counts.
  if (call.method == "OPTIONS") {
    if (!call.origin || !is_local_origin(*call.origin))
      return std::unexpected(refused("preflight refused"));
    EarlyAnswer preflight{EarlyAnswer::Kind::Preflight, {}, {}};
    preflight.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    // Echoes the headers the browser asked for, so a page can add its own without a list kept
    // here.
    const std::string* asked = find_header(call.headers, "access-control-request-headers");
    preflight.headers.emplace_back("Access-Control-Allow-Headers", asked ? *asked : "content-type");
    return std::unexpected(std::move(preflight));
  }
  // Comes before the lookup in names, so a call that is not admitted learns nothing about the
  // command's limits.
  if (Status gate = admit(call.origin, call.label, command, names); !gate)
    return std::unexpected(refused(gate.error()));
  const std::string* type_header = find_header(call.headers, "content-type");
  std::string type = type_header ? media_type(*type_header) : std::string();
  // A missing content type leaves an empty string and is refused as well. Browsers send neither of
  // the two accepted types across origins without a preflight first.
  if (call.method != "POST" || (type != kJson && type != kBytes))
    return std::unexpected(
        refused("command " + command + " refused: not a call through the page API"));

  // These defaults stand for framework commands and when there is no lookup; otherwise the
  // command's own entry replaces them.
  CommandInfo info(true);
  if (names && !is_framework_command(command)) info = names(command);
  BodyLimit limit;
  limit.command = command;
  limit.cap = info.body_cap;
  limit.too_large =
      info.too_large.empty() ? too_large_text(command, info.body_cap) : std::move(info.too_large);
  limit.strict_json = info.strict_json;
  // kBodyLengthHeader counts only when there is no content-length. With neither, the size is found
  // out while reading.
  const std::string* declared = find_header(call.headers, "content-length");
  if (!declared) declared = find_header(call.headers, kBodyLengthHeader);
  if (declared) {
    auto length = decimal(*declared);
    if (!length)
      return std::unexpected(invalid("command " + command + " refused: the declared body length " +
                                     *declared + " is not a number"));
    // Refuses before any of the body is read. The cap itself is allowed: with a cap of 1024, a
    // length of 1024 passes and 1025 does not.
    if (*length > limit.cap) return std::unexpected(too_large(limit));
    limit.declared = length;
  }
  return limit;
}

BodyReader::BodyReader(BodyLimit limit) : limit_(std::move(limit)) {}

// Lends the free part of the buffer, at most `most` bytes, for the caller to write into and then
// report through filled. An empty span means the caller should stop. The span is good only until
// the next call, which may move the buffer.
std::span<char> BodyReader::room(std::size_t most) {
  // With a cap of 10 up to 11 bytes are stored, and the eleventh makes take answer TooLarge.
  const std::size_t end = limit_.cap + 1;  // one byte over tells a body that is too large
  if (size_ >= end || most == 0) return {};
  // Grows only when full. A declared length of 100 allots 101 bytes at once; with none declared
  // the buffer goes from 16 KiB to 32 KiB and so on, and never past cap + 1.
  if (bytes_.size() == size_) {
    // The declared length and one byte more (to see the end) at once; otherwise doubling.
    std::size_t grow = limit_.declared && size_ <= *limit_.declared
                           ? *limit_.declared + 1
                           : std::max<std::size_t>(2 * size_, 16 * 1024);
    bytes_.resize_and_overwrite(std::min(grow, end), [](char*, std::size_t n) { return n; });
  }
  return {bytes_.data() + size_, std::min(most, bytes_.size() - size_)};
}

// Clamped to the room there is, so size_ cannot run past the buffer.
void BodyReader::filled(std::size_t n) { size_ += std::min(n, bytes_.size() - size_); }

// Hands the body over and leaves the reader empty. The cap is checked before the declared length,
// so a body over both is reported as too large.
std::expected<std::string, EarlyAnswer> BodyReader::take() {
  std::size_t size = std::exchange(size_, 0);
  std::string bytes = std::exchange(bytes_, std::string());
  if (size > limit_.cap) return std::unexpected(too_large(limit_));
  // A mismatch either way is refused: with 10 declared, both 8 and 11 bytes are invalid.
  if (limit_.declared && size != *limit_.declared)
    return std::unexpected(
        invalid(fmt::format("command {} refused: the body is {} bytes long, not "
                            "the {} declared",
                            limit_.command, size, *limit_.declared)));
  // Cuts off the allotted bytes that were never filled, such as the one spare byte after a
  // declared length.
  bytes.resize(size);
  return bytes;
}

std::expected<Invocation, EarlyAnswer> complete_call(RawCall call, bool strict_json) {
  const std::string& command = call.command;
  // A failure to obtain the body travels in call.body and becomes an Invalid answer here.
  if (!call.body) return std::unexpected(invalid(call.body.error()));
  const std::string* type_header = find_header(call.headers, "content-type");
  Invocation inv;
  inv.raw = type_header && media_type(*type_header) == kBytes;
  // Raw bytes are not parsed: they stay in inv.body, and args is an empty object so that code
  // reading arguments needs no special case.
  if (inv.raw) {
    inv.args = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  } else {
    auto parsed = strict_json ? json::parse_strict(*call.body) : json::parse(*call.body);
    if (!parsed)
      return std::unexpected(invalid(invalid_argument_text(command, "body", parsed.error())));
    if (!parsed->is_object())
      return std::unexpected(invalid(invalid_argument_text(command, "body", "expected an object")));
    inv.args = std::make_shared<const nlohmann::json>(std::move(*parsed));
  }
  // The moves start only here, because `command` refers into call and the error texts above still
  // use it.
  inv.command = std::move(call.command);
  inv.window_label = std::move(call.label);
  inv.origin = std::move(call.origin).value_or(std::string());
  inv.page_url = std::move(call.page_url);
  inv.body = std::move(*call.body);
  inv.headers = std::move(call.headers);
  return inv;
}

std::expected<Invocation, EarlyAnswer> read_call(RawCall call, const CommandNames& names) {
  auto limit = read_head(call, names);
  if (!limit) return std::unexpected(std::move(limit.error()));
  // Read now, since the limit is moved into the reader below.
  const bool strict_json = limit->strict_json;
  // A body that already failed skips the reader; complete_call reports its error.
  if (call.body) {
    BodyReader reader(std::move(*limit));
    const std::string& given = *call.body;
    // Copies the body through the reader piece by piece, so a body in memory meets the same cap
    // and length checks as one that is streamed. It stops early once the reader is over its limit.
    for (std::size_t at = 0; at < given.size() && !reader.over();) {
      std::span<char> room = reader.room(given.size() - at);
      std::copy_n(given.data() + at, room.size(), room.data());
      reader.filled(room.size());
      at += room.size();
    }
    auto body = reader.take();
    if (!body) return std::unexpected(std::move(body.error()));
    // Replaces the string that `given` refers to, so `given` must not be read after this.
    call.body = std::move(*body);
  }
  return complete_call(std::move(call), strict_json);
}

Status act_on_window(App& app, WindowAction action, const std::string& label,
                     const std::function<void()>& close_later) {
  switch (action) {
    case WindowAction::Show:
      return app.show(label);
    case WindowAction::Minimize:
      return app.minimize(label);
    case WindowAction::SetFocus:
      return app.set_focus(label);
    case WindowAction::ToggleMaximize:
      return app.toggle_maximize(label);
    case WindowAction::StartDragging:
      return app.start_dragging(label);
    case WindowAction::Close:
      // The app is not called here: the caller decides how and when the window closes, and the ok
      // below says only that the request was passed on.
      close_later();
      return ok();
  }
  return ok();
}

std::string page_api_script(std::string_view origin, std::string_view channel) {
  // The script ends with the call of its function on Linux's two addresses.
  const std::string_view script = kPageApiScript;
  // Finds the last "})(" in the script and replaces all that follows it with the two given
  // addresses, so nothing else may come after that closing call. A script without the marker is
  // returned unchanged.
  const size_t call = script.rfind("})(");
  if (call == std::string_view::npos) return std::string(script);
  return std::string(script.substr(0, call)) + "})(" + json::script_literal(origin) + ", " +
         json::script_literal(channel) + ");\n";
}

// The script does nothing in a page of another origin or one without the page API. The payload is
// passed as a string literal holding JSON text, not as an object.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  return "(function(){if(location.origin!==" + json::script_literal(config::kLocalOrigin) +
         "||!window.__VORNA__)return;window.__VORNA__.__dispatch(" + json::script_literal(event) +
         "," + json::script_literal(payload_json) + ");})();";
}

std::string page_api_script() {
  return page_api_script(config::kLocalOrigin, config::kChannelBase);
}

std::string command_of_path(std::string_view path) {
  // Drops one leading slash, then decodes: "/plugin%3Awindow%7Cshow" becomes "plugin:window|show".
  if (path.starts_with('/')) path.remove_prefix(1);
  return percent_decode(path);
}

std::string media_type(std::string_view content_type) {
  // Drops parameters and outer blanks, then lowers the case: "Application/JSON ; charset=utf-8"
  // becomes "application/json". Without a semicolon the whole text is taken.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return text::ascii_lower(type);
}

Headers answer_headers() {
  return {{"Access-Control-Allow-Origin", std::string(config::kLocalOrigin)},
          {"Cache-Control", "no-store"}};
}

std::string no_answer_text(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

std::string threw_text(std::string_view command, std::string_view what) {
  return "command " + std::string(command) + " failed: " + std::string(what);
}

// Covers whole families, not just the commands that exist, so carry_out can keep an unknown name
// such as "plugin:app|other" from the handler.
bool in_framework_family(std::string_view command) {
  for (std::string_view family :
       {"plugin:window|", "plugin:app|", "plugin:event|", "plugin:opener|", "plugin:notification|"})
    if (command.starts_with(family)) return true;
  return false;
}

bool is_absolute_path(std::string_view path, PathStyle style) {
  // revealable_path passes the path on as a C string, which would end at an embedded NUL and name
  // something else.
  if (path.find('\0') != std::string_view::npos) return false;
  if (style == PathStyle::Posix) return path.starts_with('/');
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  // A drive: a letter, a colon and a separator ("C:x" is relative to the drive's own folder).
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      separator(path[2]))
    return true;
  // A share: two separators, a server and a share name.
  if (path.size() < 2 || !separator(path[0]) || !separator(path[1])) return false;
  std::string_view rest = path.substr(2);
  // For \\server\share the rest is "server\share" and the separator is at 6. A missing server, a
  // missing share or a third separator in a row makes the path not absolute.
  const size_t server_end = rest.find_first_of("\\/");
  if (server_end == 0 || server_end == std::string_view::npos) return false;
  std::string_view share = rest.substr(server_end + 1);
  return !share.empty() && !separator(share.front());
}

Result<std::string> revealable_path(std::string_view path) {
  std::string p(path);
  if (!is_absolute_path(p, kPathStyle))
    return fail("cannot reveal " + p + ": not an absolute path");
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return fail("cannot reveal " + p + ": no such file or folder");
    return fail("cannot reveal " + p + ": " + errno_text(e));
  }
  return p;
}

namespace {

// The one table for both directions: window_action_of reads names from it and action_name writes
// them, so a new action needs its row here.
constexpr std::pair<WindowAction, std::string_view> kActions[] = {
    {WindowAction::Show, "show"},
    {WindowAction::Minimize, "minimize"},
    {WindowAction::SetFocus, "set_focus"},
    {WindowAction::ToggleMaximize, "toggle_maximize"},
    {WindowAction::StartDragging, "start_dragging"},
    {WindowAction::Close, "close"},
};

// The action a "plugin:window|<name>" command names; nullopt: none.
std::optional<WindowAction> window_action_of(std::string_view command) {
  constexpr std::string_view kFamily = "plugin:window|";
  if (!command.starts_with(kFamily)) return std::nullopt;
  command.remove_prefix(kFamily.size());
  for (const auto& [action, name] : kActions)
    if (name == command) return action;
  return std::nullopt;
}

}  // namespace

std::string_view action_name(WindowAction action) {
  for (const auto& [a, name] : kActions)
    if (a == action) return name;
  return {};
}

namespace {

// Call only when r has failed, as it reads the error without a check.
std::unexpected<std::string> bad_arg(std::string_view command, const Record& r) {
  return fail(invalid_argument_text(command, r.error()->key, r.error()->text));
}

// A string argument `key` of `args`: the text, or the argument error for `command`.
Result<std::string> string_arg(const nlohmann::json& args, std::string_view command,
                               std::string_view key) {
  Record r(args, "");
  auto text = r.required<std::string>(key);
  if (!r.ok()) return bad_arg(command, r);
  return text;
}

struct Notice {
  std::string title, body;
};

Result<Notice> notice_arg(const nlohmann::json& args, std::string_view command) {
  Record r(args, "");
  Record options = r.record("options");
  Notice notice;
  notice.title = options.required<std::string>("title");
  // Checked only while there is no error yet, so a missing title or one of the wrong type keeps
  // its own message.
  if (r.ok() && notice.title.empty()) options.fail("title", "the title is empty");
  // The body is optional: absent or null leaves it empty, while another type that is not a string
  // is an argument error.
  if (const auto* body = options.find("body", false); body && !body->is_null())
    notice.body = options.required<std::string>("body");
  if (!r.ok()) return bad_arg(command, r);
  return notice;
}

// The opener's and the notification service's commands.
void carry_out_service(const Invocation& call, FrameworkHost& host, Reply reply) {
  const std::string& command = call.command;
  const nlohmann::json& args = *call.args;
  // Holds its own copy of reply, so the host may call it after this function has returned. Success
  // is answered with null.
  auto answer_null = [reply](Status done) { done ? reply(nullptr) : reply(fail(done.error())); };
  if (command == "plugin:opener|open_url") {
    auto text = string_arg(args, command, "url");
    if (!text) return reply(fail(text.error()));
    auto url = openable_url(*text);
    if (!url) return reply(fail(url.error()));
    // The host gets the address as the parser wrote it, not the page's own text.
    return host.open_url(*url, answer_null);
  }
  if (command == "plugin:opener|reveal_item_in_dir") {
    auto text = string_arg(args, command, "path");
    if (!text) return reply(fail(text.error()));
    auto path = revealable_path(*text);
    if (!path) return reply(fail(path.error()));
    return host.reveal_item(*path, answer_null);
  }
  if (command == "plugin:notification|notify") {
    auto notice = notice_arg(args, command);
    if (!notice) return reply(fail(notice.error()));
    return host.notify(notice->title, notice->body, call.window_label, answer_null);
  }
  if (command == "plugin:notification|is_permission_granted")
    return host.notifications_available([reply](bool available) { reply(available); });
  if (command == "plugin:notification|request_permission")
    return host.notifications_available(
        [reply](bool available) { reply(available ? "granted" : "denied"); });
  // Reached by names that belong to one of the two families but match no command above.
  reply(fail(unknown_command_text(command)));
}

}  // namespace

void carry_out(Invocation call, FrameworkHost& host, const CommandHandler& handler, Reply reply) {
  // Both references point into call, so neither may be used once call is moved to the handler at
  // the end.
  const std::string& command = call.command;
  const std::string& label = call.window_label;
  if (auto action = window_action_of(command)) {
    if (*action == WindowAction::Close) {
      // Answers before closing, because the page waiting for the answer goes away with its window.
      // The result of the close is dropped, as the reply is already spent.
      reply(nullptr);
      (void)host.window_action(*action, label);
      return;
    }
    Status done = host.window_action(*action, label);
    return done ? reply(nullptr) : reply(fail(done.error()));
  }
  if (command == "plugin:app|name") return reply(host.app_name());
  if (command == "plugin:app|version") return reply(host.app_version());
  if (command == "plugin:event|emit") {
    Record r(*call.args, "");
    const nlohmann::json* name = r.find("event", false);
    // The r.ok() test keeps an earlier error from being replaced. Once past the check below, name
    // is known to point to a non-empty string.
    if (r.ok() && (!name || !name->is_string() || name->get_ref<const std::string&>().empty()))
      r.fail("event", "expected a non-empty string");
    const nlohmann::json* given = r.find("payload", false);
    if (!r.ok()) return reply(bad_arg(command, r));
    std::string event = name->get<std::string>();
    // A missing payload is sent as null.
    nlohmann::json payload = given ? *given : nlohmann::json();
    // The caller is answered before the event goes out, so its reply does not wait for listeners.
    reply(nullptr);
    host.emit(event, payload);
    return;
  }
  if (command.starts_with("plugin:opener|") || command.starts_with("plugin:notification|"))
    return carry_out_service(call, host, std::move(reply));
  // Framework names not served above end here and never reach the handler. Without a handler every
  // other command is unknown too.
  if (in_framework_family(command) || !handler) return reply(fail(unknown_command_text(command)));
  handler(std::move(call), std::move(reply));
}

Status validate(const WindowOptions& o) {
  const std::string& label = o.label;
  if (label.empty()) return fail("a window needs a label");
  // An empty address is allowed; only one that is given must parse.
  if (!o.url.empty() && !Url::parse(o.url))
    return fail("the address of the window " + label + " is not an absolute URL: " + o.url);
  const LogicalSize& size = o.inner_size;
  // usable also refuses NaN and infinity, which the comparisons with zero alone would not catch.
  if (!usable(size.width) || !usable(size.height) || size.width <= 0 || size.height <= 0)
    return fail("invalid size " + num(size.width) + "x" + num(size.height) + " for the window " +
                label);
  // Unlike the size itself, a minimum of zero is accepted.
  if (o.min_inner_size && (!usable(o.min_inner_size->width) || !usable(o.min_inner_size->height) ||
                           o.min_inner_size->width < 0 || o.min_inner_size->height < 0))
    return fail("invalid minimum size for the window " + label);
  // Negative positions pass, since a monitor may lie left of or above the origin.
  if (o.position && (!usable(o.position->x) || !usable(o.position->y)))
    return fail("invalid position for the window " + label);
  // Empty means no colour is set. "#1a2B3c" passes; "#fff" fails on its length and "#12345g" on
  // its last digit.
  for (const std::string* colour : {&o.background, &o.background_dark})
    if (!colour->empty() &&
        (colour->size() != 7 || (*colour)[0] != '#' ||
         colour->find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos))
      return fail("the background of the window " + label + " is not a colour #rrggbb: " + *colour);
  return ok();
}

}  // namespace vorna::desktop
