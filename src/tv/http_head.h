// The head of an HTTP answer as the TradingView link reads it (http_get and the WebSocket
// handshake, tv/socket.h and tv/websocket.h): where it ends, how large it may be, and the body
// length it announces. Pure; one reader per answer, on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::tv {

// The largest body http_get accepts: the endpoint's lists are a few KB.
inline constexpr std::uint64_t kMaxHttpBody = std::uint64_t{16} << 20;

// The largest head of an HTTP answer the link reads (http_get, the WebSocket handshake): the
// head, its blank line included, must end within this many bytes.
inline constexpr std::size_t kMaxHttpHead = 65536;

// The head of an HTTP answer as its bytes arrive: everything up to and including the first blank
// line ("\r\n\r\n"), which must end within the first `cap` bytes. However the same bytes are
// split into receives, the answers are the same. One thread at a time.
class HttpHeadReader {
 public:
  enum class State {
    More,      // the head has not ended yet
    Complete,  // head() and rest() are set
    Closed,    // the peer closed before the head ended
    TooLong,   // no blank line ends within `cap` bytes
  };

  explicit HttpHeadReader(std::size_t cap = kMaxHttpHead) : cap_(cap) {}

  // Received bytes go at the end of this buffer; then received() says how many came.
  std::string& buffer() { return buf_; }
  // `n` bytes were added at the end of buffer(); 0 means the peer closed. Answers where the head
  // stands; once it is not More, it stays what it is.
  State received(std::size_t n);
  State feed(std::string_view bytes) {
    buf_.append(bytes);
    return received(bytes.size());
  }

  // Once Complete: the head, its blank line included, and the bytes received after it.
  std::string_view head() const { return std::string_view(buf_).substr(0, head_size_); }
  std::string_view rest() const { return std::string_view(buf_).substr(head_size_); }

 private:
  std::size_t cap_;
  std::string buf_;
  std::size_t head_size_ = 0;
  State state_ = State::More;
};

// The body length an http_get answer's head announces (the head as HttpHeadReader gives it).
// Errors, as http_get words them: "the port answered " + the first line (not a 200 status),
// "the port answered without a length", "the port answered more than 16 MiB".
Result<std::uint64_t> http_body_length(std::string_view head);

}  // namespace vorna::tv
