#include "tv/devtools.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "base/url.h"
#include "tv/scripts.h"

namespace vorna::tv {
namespace {

using nlohmann::json;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // The lead byte alone gives the length, which is why the input must be valid UTF-8. For C3 A9, n
  // is 2, the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text consumes the rest, so nothing is read past the end
  // and the callers' loops still advance.
  if (i + n > s.size()) {
    i = s.size();
    return 0xFFFD;
  }
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

// Whether one of the eight bytes of `word` needs an escape in a JSON string: a control character,
// '"' or '\\'. (The borrow of the subtraction can mark a byte above a hit as well, never a word
// without one.)
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  // Marks the high bit of bytes smaller than n: 0x0A - 0x20 wraps to 0xEA, while 0x41 - 0x20 stays
  // at 0x21. The ~v term drops bytes of 0x80 and above, whose high bit was already set. The XOR
  // below turns a matching byte into 0, the one value below 1.
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  return (below(word, 0x20) | below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1)) !=
         0;
}

// JSON string escaping, eight bytes at a time over runs of plain text (a script may be megabytes).
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the plain text not yet copied; it is appended in one piece when an escape or the end
  // comes.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      // The word only says that a hit is somewhere in it; the single-byte test below finds where,
      // and a byte that passes leads back here with the next eight.
      if (needs_escape(word)) break;
    }
    // The word loop can stop exactly at the end, where s[i] would be out of range.
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

}  // namespace

std::string version_from_user_agent(std::string_view user_agent) {
  constexpr std::string_view kWord = "TVDesktop/";
  std::size_t i = 0;
  while (i < user_agent.size()) {
    // Skip white space, then take one word.
    std::size_t start = i;
    while (start < user_agent.size()) {
      std::size_t next = start;
      if (!is_unicode_space(decode_at(user_agent, next))) break;
      start = next;
    }
    std::size_t end = start;
    while (end < user_agent.size()) {
      std::size_t next = end;
      if (is_unicode_space(decode_at(user_agent, next))) break;
      end = next;
    }
    const std::string_view word = user_agent.substr(start, end - start);
    // The first matching word decides: "TVDesktop/2.9.0" gives "2.9.0", and a bare "TVDesktop/"
    // gives an empty version.
    if (word.starts_with(kWord)) return std::string(word.substr(kWord.size()));
    i = end;
  }
  return {};
}

Result<std::string> probe_version(std::uint16_t port, const SocketLimits& limits) {
  auto body = http_get(port, "/json/version", limits);
  if (!body) return fail(body.error());
  auto value = vorna::json::parse_explained(*body);
  if (!value) return fail(value.error());
  // No User-Agent text (or no object) is no version.
  const auto ua = Record(*value, "version").peek<std::string>("User-Agent");
  return ua ? version_from_user_agent(*ua) : std::string();
}

bool port_answers(std::uint16_t port, const SocketLimits& limits) {
  return probe_version(port, limits).has_value();
}

Result<TvConnection> connect(std::uint16_t port, const LinkOptions& options) {
  auto version = probe_version(port, options.limits);
  if (!version) return fail(version.error());
  if (version->empty()) return fail("the port is not TradingView's");
  TvConnection connection;
  connection.version = std::move(*version);
  connection.port = port;
  connection.options = options;
  // Port and options must be set by now, as refresh_pages reads both from the connection. Finding
  // no chart page is still a success.
  if (auto refreshed = refresh_pages(connection); !refreshed) return fail(refreshed.error());
  return connection;
}

Status refresh_pages(TvConnection& connection) {
  auto body = http_get(connection.port, "/json/list", connection.options.limits);
  if (!body) return fail(body.error());
  auto list = vorna::json::parse_explained(*body);
  if (!list) return fail(list.error());

  struct Target {
    std::string id, url;
  };
  std::vector<Target> targets;
  // Targets of other kinds, and pages another client holds (no socket address), are passed over:
  // a member that is missing or of another kind means "not one of ours", never an error.
  if (list->is_array()) {
    for (const auto& item : *list) {
      const Record t(item, "target");
      const auto type = t.peek<std::string>("type"), url = t.peek<std::string>("url"),
                 id = t.peek<std::string>("id"), ws = t.peek<std::string>("webSocketDebuggerUrl");
      if (type != "page" || !url ||
          url->find(connection.options.chart_fragment) == std::string::npos)
        continue;
      if (id && ws) targets.push_back({*id, *ws});
    }
  }
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return a.id < b.id; });

  for (auto it = connection.pages.begin(); it != connection.pages.end();) {
    const bool listed = std::any_of(targets.begin(), targets.end(),
                                    [&](const Target& t) { return t.id == it->first; });
    if (listed) {
      ++it;
    } else {
      it->second->socket.close();
      it = connection.pages.erase(it);
    }
  }

  const WebSocket::Options ws_options{connection.options.limits, connection.options.max_message};
  for (const auto& target : targets) {
    if (connection.pages.contains(target.id)) continue;
    auto socket = WebSocket::connect(connection.port, target.url, ws_options);
    if (!socket) continue;  // tried again at the next refresh
    auto page = std::make_unique<TvPage>();
    page->socket = std::move(*socket);
    // Drawings an earlier run of the shell left in this page go first.
    if (!reset_page(*page)) continue;
    if (connection.user.empty()) {
      if (auto user = evaluate(*page, scripts::user()); user && user->is_string())
        connection.user = user->get_ref<const std::string&>();
    }
    connection.pages.emplace(target.id, std::move(page));
  }
  return ok();
}

std::string evaluate_request(std::uint64_t id, std::string_view expression) {
  std::string text;
  // The fixed text, the quotes and a 20-digit id together need 123 bytes; escapes in the
  // expression can still make the string grow.
  text.reserve(expression.size() + 128);
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"method\":\"Runtime.evaluate\",\"params\":{\"awaitPromise\":true,\"expression\":";
  // JSON text must be valid UTF-8; the repaired copy is made only when the expression needs it.
  if (text::invalid_utf8_at(expression)) {
    append_json_string(text, text::replace_invalid_utf8(expression));
  } else {
    append_json_string(text, expression);
  }
  text += ",\"returnByValue\":true}}";
  return text;
}

Result<json> evaluate_reply(const json& reply) {
  // Read leniently: an error without a message text, or exception details of another shape, say
  // what they can and no more.
  const Record r(reply, "reply");
  if (const auto error = r.peek_record("error"))
    if (auto message = error->peek<std::string>("message")) return fail(std::move(*message));
  const auto result = r.peek_record("result");
  if (!result) return json();
  if (const auto details = result->peek_record("exceptionDetails")) {
    const auto exception = details->peek_record("exception");
    auto text = exception ? exception->peek<std::string>("description") : std::nullopt;
    if (!text) text = details->peek<std::string>("text");
    return fail(first_line(text.value_or("the page threw")));
  }
  // The evaluation result is the "result" member of the reply's result (a RemoteObject).
  auto remote = result->peek_record("result");
  const json* value = remote ? remote->find("value", false) : nullptr;
  return value ? *value : json();
}

Result<json> evaluate(TvPage& page, std::string_view expression) {
  const std::uint64_t id = ++page.last_id;
  if (auto sent = page.socket.send_text(evaluate_request(id, expression)); !sent)
    return fail(sent.error());
  // The reply within one receive limit, however many protocol events come first.
  const auto deadline = std::chrono::steady_clock::now() + page.socket.receive_limit();
  for (;;) {
    auto message = page.socket.receive(deadline);
    if (!message) return fail(message.error());
    if (message->kind != WsMessage::Kind::Text) continue;
    auto parsed = vorna::json::parse(message->payload);
    // Protocol events (no id) and replies to other requests are passed over.
    if (!parsed || Record(*parsed, "reply").peek<std::uint64_t>("id") != id) continue;
    return evaluate_reply(*parsed);
  }
}

// A page that stays silent takes a full receive limit to be reported as not alive.
bool page_alive(TvPage& page) { return evaluate(page, "1").has_value(); }

Status reset_page(TvPage& page) {
  auto cleared = evaluate(page, scripts::clear_levels());
  // On failure the recorded shapes stay, since the drawings may still be in the page.
  if (!cleared) return fail(cleared.error());
  page.level_shapes.clear();
  return ok();
}

std::vector<std::string> sorted_page_ids(const TvConnection& connection) {
  std::vector<std::string> ids;
  ids.reserve(connection.pages.size());
  // The map iterates in key order, so the ids need no sort.
  for (const auto& [id, page] : connection.pages) ids.push_back(id);
  return ids;
}

}  // namespace vorna::tv
