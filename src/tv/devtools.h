// The client of TradingView Desktop's remote-debugging endpoint: the port check, the choice of
// chart pages among the targets, one WebSocket per chart page, and Runtime.evaluate.
//
// Everything blocks the calling thread, each network wait bounded by SocketLimits. Functions that
// take a TvConnection or a TvPage are called with the TvLink lock held when the connection is the
// current one; nothing here starts threads or retries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tv/records.h"
#include "tv/socket.h"
#include "tv/websocket.h"

namespace vorna::tv {

struct LinkOptions {
  // A target is a chart page when its URL holds this: TradingView's host followed by "/chart".
  std::string chart_fragment = "www.tradingview.com/chart";
  SocketLimits limits;
  std::size_t max_message = kMaxMessage;
};

// One WebSocket connection to one chart page.
struct TvPage {
  WebSocket socket;
  // The id of the last request sent; the first request of a connection carries 1.
  std::uint64_t last_id = 0;
  // The drawings the levels made in this page: chart id -> level key (or key + "/band") -> id.
  std::map<std::string, std::map<std::string, std::string>> level_shapes;
  // The backdrop look last set in this page by the link; forgotten whenever the backdrop script is
  // (re)installed or turned off. It only spares identical resends.
  std::optional<TvSkin> applied_skin;
};

// One live link to a TradingView Desktop instance.
struct TvConnection {
  std::string version;  // never empty in a live link
  std::string user;     // the first non-empty user name a page reported; empty until then
  // Target id -> page. A std::map keeps the ids in ascending byte order.
  std::map<std::string, std::unique_ptr<TvPage>> pages;
  std::uint16_t port = 0;
  LinkOptions options;
};

// The version after the "TVDesktop/" word of a User-Agent (words split at Unicode white space);
// empty when there is no such word.
std::string version_from_user_agent(std::string_view user_agent);

// GET /json/version: TradingView's version, possibly empty. Errors: http_get's, or the JSON
// reader's message.
Result<std::string> probe_version(std::uint16_t port, const SocketLimits& limits = {});
// Whether probe_version answers at all (an empty version counts).
bool port_answers(std::uint16_t port, const SocketLimits& limits = {});

// Probes the port ("the port is not TradingView's" for an empty version), then builds a
// connection and fills it with refresh_pages.
Result<TvConnection> connect(std::uint16_t port, const LinkOptions& options = {});

// Brings the pages in line with /json/list: closes pages whose target went away, connects new
// chart pages (each cleared with reset_page, and asked for the user name while the connection has
// none). A page that cannot be connected is skipped until the next refresh. Fails only when
// /json/list cannot be read or parsed; a list that is not an array means no pages.
Status refresh_pages(TvConnection& connection);

// One Runtime.evaluate (awaitPromise, returnByValue) and its reply: the value (null for
// undefined), or the protocol's error message, or the first line of the page's exception, or the
// WebSocket's error text. Protocol events and replies to other ids are skipped; the reply must
// come within the socket's receive limit ("Connection timed out (os error 110)" otherwise).
Result<nlohmann::json> evaluate(TvPage& page, std::string_view expression);

// The request text of evaluate: compact JSON, members in ascending byte order.
std::string evaluate_request(std::uint64_t id, std::string_view expression);
// What a Runtime.evaluate reply means: the value or the error text.
Result<nlohmann::json> evaluate_reply(const nlohmann::json& reply);

// Whether evaluating "1" on the page succeeds.
bool page_alive(TvPage& page);

// Runs the level-clearing script; on success the page's level shapes are forgotten.
Status reset_page(TvPage& page);

std::vector<std::string> sorted_page_ids(const TvConnection& connection);

}  // namespace vorna::tv
