// The small HTTP GET of the link, over the platform's TcpStream (posix/ or windows/).
#include "tv/socket.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vorna::tv {
namespace {

constexpr std::size_t kPiece = 4096;
constexpr std::size_t kHeaderCap = 65536;

using SteadyClock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An unsigned decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::string> http_get(std::uint16_t port, std::string_view path,
                             const SocketLimits& limits) {
  auto stream = TcpStream::connect_local(port, limits);
  if (!stream) return fail(stream.error());
  const auto deadline = SteadyClock::now() + limits.http_total;
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (auto sent = stream->send_all(request); !sent) return fail(sent.error());

  std::string buf;
  std::size_t header_end;
  for (;;) {
    auto n = stream->receive_some(buf, kPiece, deadline);
    if (!n) return fail(n.error());
    // The end marker may straddle two pieces: look a little before the new bytes.
    header_end = buf.find("\r\n\r\n", buf.size() - *n >= 3 ? buf.size() - *n - 3 : 0);
    if (header_end != std::string::npos) break;
    if (*n == 0) return fail("the port closed without answering");
    if (buf.size() > kHeaderCap) return fail("the port answered with no end of headers");
  }
  header_end += 4;

  const std::string head = text::replace_invalid_utf8(std::string_view(buf).substr(0, header_end));
  const std::string_view first_line = std::string_view(head).substr(0, head.find("\r\n"));
  if (header_end < 12 || (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")))
    return fail("the port answered " + std::string(first_line));

  std::optional<std::uint64_t> length;
  std::string_view lines = std::string_view(head).substr(first_line.size());
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::iequals_ascii(trim(line.substr(0, colon)), "content-length")) continue;
    length = parse_length(trim(line.substr(colon + 1)));
    break;  // the first such line decides, usable or not
  }
  if (!length) return fail("the port answered without a length");
  if (*length > kMaxHttpBody) return fail("the port answered more than 16 MiB");

  std::string body = buf.substr(header_end);
  while (body.size() < *length) {
    // Never more than the announced length: what lies beyond it is not read at all.
    const std::size_t want = std::min<std::uint64_t>(kPiece, *length - body.size());
    auto n = stream->receive_some(body, want, deadline);
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  if (body.size() > *length) body.resize(static_cast<std::size_t>(*length));
  if (auto bad = text::invalid_utf8_at(body))
    return fail("the port answered invalid UTF-8 at byte " + std::to_string(*bad));
  return body;
}

}  // namespace vorna::tv
