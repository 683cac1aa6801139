// The link's own WebSocket client (RFC 6455, client side only), just what a DevTools page target
// needs: the opening handshake without Origin or sub-protocols, masked text frames out, whole
// messages in (fragments joined, pings answered, close answered), a cap on message size, and every
// wait bounded by the socket limits. Blocking; one thread at a time per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tv/socket.h"

namespace vorna::tv {

// The largest message accepted from a page. Chromium's replies can be several MB (its own
// DevTools server sends up to 256 MB); the scripts of the link answer a few KB. 64 MiB keeps every
// real reply well inside while a broken or hostile peer cannot make the shell allocate gigabytes
// (a frame header may announce up to 2^63 bytes).
inline constexpr std::size_t kMaxMessage = std::size_t{64} << 20;

// A whole message or a control frame, as received.
struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
};

// Turns the bytes a server sends into messages: joins fragments, checks the framing rules of
// RFC 6455 for server-to-client frames, and enforces the size cap before any payload is stored.
// Control frames come out as soon as they are complete, also between the fragments of a message.
class FrameParser {
 public:
  explicit FrameParser(std::size_t max_message = kMaxMessage) : max_message_(max_message) {}

  // Received bytes go at the end of this buffer.
  std::string& input() { return buf_; }
  void feed(std::string_view bytes) { buf_.append(bytes); }

  // The next message, nullopt when more bytes are needed, or an error for a broken stream (after
  // an error the parser is of no further use).
  Result<std::optional<WsMessage>> next();

  // How many more bytes the frame being read needs at least (a hint for the read size).
  std::size_t wanted() const;

 private:
  std::size_t max_message_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of the unparsed bytes in buf_
  bool in_message_ = false;
  WsMessage::Kind message_kind_ = WsMessage::Kind::Text;
  std::string message_;  // the fragments so far
};

class WebSocket {
 public:
  struct Options {
    SocketLimits limits;
    std::size_t max_message = kMaxMessage;
  };

  WebSocket() = default;
  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept = default;
  ~WebSocket();

  // Connects to 127.0.0.1 at `port` (whatever host `url` names) and performs the opening
  // handshake with the path and query of `url` (a ws:// address) as request URI; the whole answer
  // must arrive within the receive limit. Errors: the
  // system error text, "handshake interrupted" when the peer closes midway, or a text naming the
  // fault ("the page refused the WebSocket handshake: HTTP/1.1 403 Forbidden", ...).
  static Result<WebSocket> connect(std::uint16_t port, std::string_view url,
                                   const Options& options);

  // One text message, masked, in a single frame. The text is taken over and masked where it is,
  // then header and text go out in one system call as far as the socket takes them: a message of
  // megabytes is not copied again (move it in).
  Status send_text(std::string text);
  // The next text or binary message. Pings are answered and pongs dropped on the way. A close from
  // the peer is answered and fails the call. A receive limit that runs out fails the call with
  // "Connection timed out (os error 110)" and leaves the connection usable (also when the limits'
  // stop token cut the wait to kStoppedWait): bytes already read
  // stay buffered. Other failures leave it broken, and every later call fails with the same text.
  // No wait goes past `deadline`.
  Result<WsMessage> receive(TcpStream::Deadline deadline = TcpStream::Deadline::max());

  Status set_receive_limit(std::chrono::milliseconds limit) {
    return stream_.set_receive_limit(limit);
  }
  std::chrono::milliseconds receive_limit() const { return stream_.receive_limit(); }
  bool is_open() const { return stream_.is_open() && !broken_; }
  // Sends a close frame (best effort) and closes the socket.
  void close();

 private:
  // A control frame (ping answer, close): its payload is at most 125 bytes, as RFC 6455 allows;
  // anything longer is cut there.
  Status send_control(std::uint8_t opcode, std::string_view payload);
  // Sends a frame whose payload `masked` is already masked with `mask`.
  Status send_masked(std::uint8_t opcode, std::string_view masked, const unsigned char mask[4]);
  std::unexpected<std::string> break_with(std::string text);

  TcpStream stream_;
  FrameParser parser_;
  std::optional<std::string> broken_;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

// The longest header of a client frame: 2 bytes, an 8-byte length, the 4-byte mask.
inline constexpr std::size_t kMaxClientHeader = 14;

// Writes the header of a client frame (FIN, the opcode, the mask bit, the shortest length form for
// `length`, then `mask`) to `out` and answers its size.
std::size_t client_frame_header(std::uint8_t opcode, std::uint64_t length,
                                const unsigned char mask[4], unsigned char out[kMaxClientHeader]);

// Applies `mask` to `bytes` where they are (byte i is XORed with mask[i % 4]); applying it twice
// gives the bytes back.
void apply_mask(std::span<char> bytes, const unsigned char mask[4]);

// Frames a client message: the header of client_frame_header, then the masked payload.
std::string client_frame(std::uint8_t opcode, std::string_view payload,
                         const unsigned char mask[4]);

}  // namespace vorna::tv
