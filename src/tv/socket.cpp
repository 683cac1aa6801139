// The small HTTP GET of the link, over the platform's TcpStream (posix/ or windows/), and the walk
// over the parts of a send that both platforms' streams share.
#include "tv/socket.h"

#include <algorithm>

#include "base/text.h"

namespace vorna::tv {
namespace {

constexpr std::size_t kPiece = 4096;

using SteadyClock = std::chrono::steady_clock;

}  // namespace

void PendingParts::settle() {
  while (first_ < parts_.size() && offset_ == parts_[first_].size()) {
    ++first_;
    offset_ = 0;
  }
}

void PendingParts::advance(std::size_t sent) {
  while (sent > 0 && first_ < parts_.size()) {
    const std::size_t take = std::min(sent, parts_[first_].size() - offset_);
    offset_ += take;
    sent -= take;
    settle();
  }
  settle();
}

Result<std::string> http_get(std::uint16_t port, std::string_view path,
                             const SocketLimits& limits) {
  auto stream = TcpStream::connect_local(port, limits);
  if (!stream) return fail(stream.error());
  const auto deadline = SteadyClock::now() + limits.http_total;
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (auto sent = stream->send_all(request); !sent) return fail(sent.error());

  HttpHeadReader reader;
  for (;;) {
    auto n = stream->receive_some(reader.buffer(), kPiece, deadline);
    if (!n) return fail(n.error());
    const auto state = reader.received(*n);
    if (state == HttpHeadReader::State::Complete) break;
    if (state == HttpHeadReader::State::Closed) return fail("the port closed without answering");
    if (state == HttpHeadReader::State::TooLong)
      return fail("the port answered with no end of headers");
  }
  const auto length = http_body_length(reader.head());
  if (!length) return fail(length.error());

  std::string body(reader.rest());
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
