/*
 * Speaks the client side of WebSocket over one local TCP stream. Connecting performs the HTTP
 * upgrade and hands bytes that arrived behind the answer to the frame parser; receiving then
 * alternates between taking a message out of the parser and reading more bytes into it, answering
 * pings and a close on the way. Outgoing payloads are masked first and sent as one unfragmented
 * frame. A failed send, a protocol error or a lost connection is stored in broken_, after which
 * sends and receives return that error without touching the stream; a receive that merely timed
 * out can be repeated.
 */
#include "tv/websocket.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/url.h"
#include "tv/http_head.h"

namespace vorna::tv {
namespace {

// The least a receive asks room for, so that many small frames can arrive in one system call.
constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Changes ASCII letters only and so does not depend on the locale; used for header names and
// tokens, which compare without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fills all n bytes. getrandom may deliver fewer than asked or be interrupted by a signal, so the
// loop advances by what it got and asks for the remainder.
void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom does not fail on Linux 3.17+ once the pool is ready; keep going regardless.
      continue;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Control opcodes have the high bit of the four-bit opcode set: close 0x8, ping 0x9, pong 0xA.
bool is_control(std::uint8_t opcode) { return opcode >= 0x8; }

// Whole multiples of 1 MiB are shown in MiB, anything else in bytes: 16777216 gives "16 MiB", 1000
// gives "1000 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// Computes the answer the server must give for our key: the SHA-1 of key and GUID joined, in
// Base64. The key is used as its Base64 text, not decoded. A 20-byte digest gives 28 characters.
std::string websocket_accept(std::string_view key) {
  std::string text(key);
  text += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Writes the header into out and returns its size, mask included: 6 bytes for payloads under 126,
// 8 up to 65535, 14 beyond. For 300 bytes of text it writes 0x81, 0xFE, 0x01, 0x2C and then the
// four mask bytes.
std::size_t client_frame_header(std::uint8_t opcode, std::uint64_t length,
                                const unsigned char mask[4], unsigned char out[kMaxClientHeader]) {
  std::size_t size = 0;
  // The top bit marks the final frame: each message goes out in a single one.
  out[size++] = static_cast<unsigned char>(0x80 | opcode);
  if (length < 126) {
    // The top bit of this byte announces a mask, which the protocol demands of clients; the other
    // seven hold the length or the marker 126 or 127.
    out[size++] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[size++] = 0x80 | 126;
    out[size++] = static_cast<unsigned char>(length >> 8);
    out[size++] = static_cast<unsigned char>(length & 0xFF);
  } else {
    out[size++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[size++] = static_cast<unsigned char>((length >> shift) & 0xFF);
  }
  std::memcpy(out + size, mask, 4);
  return size + 4;
}

// XORs in place, so applying the same mask twice restores the bytes. The span must begin at the
// payload's first byte, because the key position is counted from there.
void apply_mask(std::span<char> bytes, const unsigned char mask[4]) {
  // The key repeated into a word, so that the bulk goes eight bytes per XOR, four words a round.
  unsigned char key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = mask[i & 3];
  std::uint64_t key;
  // Copying through memcpy avoids unaligned access and keeps the key bytes in memory order, so the
  // result is the same on either endianness.
  std::memcpy(&key, key8, 8);
  char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    w[0] ^= key;
    w[1] ^= key;
    w[2] ^= key;
    w[3] ^= key;
    std::memcpy(p + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= key;
    std::memcpy(p + i, &w, 8);
  }
  // The tail: fewer than eight bytes, and i is a multiple of eight, so the key starts at mask[0].
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i & 3]);
}

std::string client_frame(std::uint8_t opcode, std::string_view payload,
                         const unsigned char mask[4]) {
  unsigned char head[kMaxClientHeader];
  const std::size_t head_size = client_frame_header(opcode, payload.size(), mask, head);
  std::string frame;
  frame.reserve(head_size + payload.size());
  frame.append(reinterpret_cast<const char*>(head), head_size);
  frame.append(payload);
  // Only the payload is masked; the header carries the mask in the clear.
  apply_mask(std::span<char>(frame.data() + head_size, payload.size()), mask);
  return frame;
}

// Tells how many bytes are missing before the front frame can be taken, or before its length can
// be read. With only the two bytes 0x81 0x7E buffered it answers 2, for the extended length; once
// those say 300 it answers 300.
std::size_t FrameParser::wanted() const {
  const std::size_t have = buf_.size() - pos_;
  if (have < 2) return 2 - have;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::uint64_t len = p[1] & 0x7F;
  std::size_t head = 2;
  if (len == 126) head = 4;
  if (len == 127) head = 10;
  if (have < head) return head - have;
  if (head == 4) {
    len = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (head == 10) {  // a 16-bit length of 127 is a length, not the 64-bit marker
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
  }
  // Nothing more is requested for a frame over the limit; next() turns it into an error from the
  // header alone.
  if (len > max_message_) return 0;
  return head + len > have ? static_cast<std::size_t>(head + len - have) : 0;
}

// Takes one message or control frame off the front of the buffer, or answers nullopt when more
// bytes are needed. pos_ moves only after a whole frame is present, so an incomplete one is parsed
// again from its start on the next call. Fragments are collected in message_ across calls, while
// control frames arriving between them are returned at once and leave the collection untouched.
Result<std::optional<WsMessage>> FrameParser::next() {
  for (;;) {
    const std::size_t have = buf_.size() - pos_;
    if (have < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0F;
    if (p[0] & 0x70) return fail("the page sent a frame with reserved bits set");
    if (p[1] & 0x80) return fail("the page sent a masked frame");
    if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 &&
        opcode != 0xA)
      return fail("the page sent a frame with the unknown opcode " + std::to_string(opcode));
    std::uint64_t len = p[1] & 0x7F;
    std::size_t head = 2;
    if (is_control(opcode)) {
      if (!fin) return fail("the page sent a fragmented control frame");
      // The markers 126 and 127 are caught here too, so a control frame never reaches the extended
      // lengths below.
      if (len > 125) return fail("the page sent a control frame longer than 125 bytes");
    }
    if (len == 126) {
      if (have < 4) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (have < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      // The protocol requires the top bit of a 64-bit length to be zero.
      if (len >> 63) return fail("the page sent a frame with an invalid length");
      head = 10;
    }
    if (!is_control(opcode)) {
      if (opcode == 0x0 && !in_message_)
        return fail("the page sent a continuation frame outside a message");
      if (opcode != 0x0 && in_message_)
        return fail("the page sent a new message before the last one ended");
      // Checked before the payload has arrived, so an oversized message is refused without being
      // buffered. With a limit of 1000, fragments of 600 and 500 fail at the second header. len is
      // tested by itself as well, since the sum could wrap around for a huge length.
      const std::uint64_t total = (in_message_ ? message_.size() : 0) + len;
      if (len > max_message_ || total > max_message_)
        return fail("the page sent a message larger than " + size_text(max_message_));
    }
    // Compared by subtraction, because head + len is not bounded for every path; have is at least
    // head here.
    if (have - head < len) return std::nullopt;

    // A view into buf_: each branch below copies it before the buffer is cleared or erased.
    const std::string_view payload(buf_.data() + pos_ + head, static_cast<std::size_t>(len));
    std::optional<WsMessage> out;
    if (is_control(opcode)) {
      WsMessage m;
      m.kind = opcode == 0x8   ? WsMessage::Kind::Close
               : opcode == 0x9 ? WsMessage::Kind::Ping
                               : WsMessage::Kind::Pong;
      m.payload = std::string(payload);
      out = std::move(m);
    } else if (opcode != 0x0 && fin) {
      // The common case, a message in one frame: one copy out of the buffer.
      WsMessage m;
      m.kind = opcode == 0x1 ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      m.payload = std::string(payload);
      out = std::move(m);
    } else {
      if (opcode != 0x0) {
        in_message_ = true;
        message_kind_ = opcode == 0x1 ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        message_.clear();
      }
      message_.append(payload);
      if (fin) {
        in_message_ = false;
        WsMessage m;
        m.kind = message_kind_;
        m.payload = std::move(message_);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        message_.clear();
        out = std::move(m);
      }
    }
    pos_ += head + static_cast<std::size_t>(len);
    // Drop consumed bytes once they make up most of the buffer, so it does not grow for ever.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // Without a result the frame was a fragment that did not finish its message, so the loop tries
    // the next buffered frame.
    if (out) return out;
  }
}

WebSocket::~WebSocket() { close(); }

Result<WebSocket> WebSocket::connect(std::uint16_t port, std::string_view url,
                                     const Options& options) {
  const auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "ws")
    return fail("not a WebSocket address: " + std::string(url));
  std::string target = parsed->path().empty() ? "/" : parsed->path();
  if (parsed->query()) target += "?" + *parsed->query();
  // The address comes from another program: it must not be able to add lines to the request.
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) return fail("not a WebSocket address: " + std::string(url));
  }

  auto stream = TcpStream::connect_local(port, options.limits);
  if (!stream) return fail(stream.error());

  // A fresh key for each connection ties the server's Sec-WebSocket-Accept to this very request.
  unsigned char raw_key[16];
  random_bytes(raw_key, sizeof raw_key);
  const std::string key =
      base64::encode(std::string_view(reinterpret_cast<const char*>(raw_key), sizeof raw_key));
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto sent = stream->send_all(request); !sent) return fail(sent.error());

  // The whole answer within one receive limit: a peer that trickles bytes is not waited for.
  const auto deadline = std::chrono::steady_clock::now() + options.limits.receive;
  HttpHeadReader reader;
  for (;;) {
    auto n = stream->receive_some(reader.buffer(), 4096, deadline);
    if (!n) return fail(n.error());
    const auto state = reader.received(*n);
    if (state == HttpHeadReader::State::Complete) break;
    if (state == HttpHeadReader::State::Closed) return fail("handshake interrupted");
    if (state == HttpHeadReader::State::TooLong)
      return fail("the page answered the WebSocket handshake with no end of headers");
  }
  // Up to the last line's end, without the blank line.
  const std::string_view head = reader.head().substr(0, reader.head().size() - 2);
  const std::string_view status = head.substr(0, head.find("\r\n"));
  if (!status.starts_with("HTTP/1.1 101 ") && status != "HTTP/1.1 101")
    return fail("the page refused the WebSocket handshake: " + std::string(status));
  // Header order does not matter: the loop gathers all three findings, and they are judged after
  // it.
  bool upgrade = false, connection = false, accepted = false;
  std::string_view rest = head.substr(status.size() + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "upgrade") {
      upgrade = lower(value) == "websocket";
    } else if (name == "connection") {
      // A token list: "Upgrade" or "keep-alive, Upgrade".
      std::string_view list = value;
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (lower(trim(list.substr(0, comma))) == "upgrade") connection = true;
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    } else if (name == "sec-websocket-accept") {
      accepted = value == websocket_accept(key);
    } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
      // No extension or subprotocol was offered, so the server may not choose one. An extension
      // could also change the meaning of frames, for example by using the reserved bits that the
      // parser rejects.
      return fail("the page answered the WebSocket handshake with " +
                  std::string(trim(line.substr(0, colon))) + ", which was not asked for");
    }
  }
  if (!upgrade || !connection)
    return fail("the page answered the WebSocket handshake without the upgrade headers");
  if (!accepted)
    return fail("the page answered the WebSocket handshake with a wrong Sec-WebSocket-Accept");

  WebSocket ws;
  ws.stream_ = std::move(*stream);
  // The parser with its limit must be in place before the leftover bytes are fed, or they would be
  // lost with the replaced one.
  ws.parser_ = FrameParser(options.max_message);
  // Frames the peer sent right behind its answer.
  ws.parser_.feed(reader.rest());
  return ws;
}

// Records the error that later sends and receives will repeat, and returns it for the current
// call.
std::unexpected<std::string> WebSocket::break_with(std::string text) {
  broken_ = text;
  return fail(std::move(text));
}

// Expects a payload already masked with this same mask; the mask is only written into the header
// here. Header and payload are passed as two parts, so a large payload is not copied to join them.
Status WebSocket::send_masked(std::uint8_t opcode, std::string_view masked,
                              const unsigned char mask[4]) {
  unsigned char head[kMaxClientHeader];
  const std::size_t head_size = client_frame_header(opcode, masked.size(), mask, head);
  const std::string_view parts[2] = {
      std::string_view(reinterpret_cast<const char*>(head), head_size), masked};
  auto sent = stream_.send_parts(parts);
  // Part of a frame may have gone out: the stream cannot be trusted any more.
  if (!sent) return break_with(sent.error());
  return ok();
}

Status WebSocket::send_control(std::uint8_t opcode, std::string_view payload) {
  if (broken_) return fail(*broken_);
  if (!stream_.is_open()) return fail("the connection to the page is closed");
  unsigned char mask[4];
  random_bytes(mask, sizeof mask);
  // Masked in a copy on the stack: the payload belongs to the caller.
  char copy[125];
  // A control payload may have at most 125 bytes; a longer one is cut to that.
  const std::size_t n = std::min(payload.size(), sizeof copy);
  std::memcpy(copy, payload.data(), n);
  apply_mask(std::span<char>(copy, n), mask);
  return send_masked(opcode, std::string_view(copy, n), mask);
}

// Takes the text by value, so it can be masked in place without changing the caller's string. A
// caller that moves its string in avoids a copy.
Status WebSocket::send_text(std::string text) {
  if (broken_) return fail(*broken_);
  if (!stream_.is_open()) return fail("the connection to the page is closed");
  unsigned char mask[4];
  random_bytes(mask, sizeof mask);
  apply_mask(text, mask);
  return send_masked(0x1, text, mask);
}

// Returns the next text or binary message. Buffered frames are used up before the socket is read,
// so a message that already arrived is returned without waiting. The same deadline applies to
// every read in the loop, so pings and partial data do not extend it.
Result<WsMessage> WebSocket::receive(TcpStream::Deadline deadline) {
  if (broken_) return fail(*broken_);
  if (!stream_.is_open()) return fail("the connection to the page is closed");
  for (;;) {
    auto next = parser_.next();
    if (!next) return break_with(next.error());
    if (*next) {
      WsMessage& m = **next;
      switch (m.kind) {
        case WsMessage::Kind::Ping:
          // A pong must carry the ping's payload back. If sending fails, broken_ has already been
          // set on the way.
          if (auto sent = send_control(0xA, m.payload); !sent) return fail(sent.error());
          continue;
        case WsMessage::Kind::Pong:
          continue;
        case WsMessage::Kind::Close: {
          // Answer with the same status code, as RFC 6455 asks, then give up the connection.
          const std::string_view code = std::string_view(m.payload).substr(0, 2);
          (void)send_control(0x8, code);
          // Marks the connection as broken, which also keeps close() from sending a second close
          // frame.
          return break_with("the page closed the connection");
        }
        default:
          return std::move(m);
      }
    }
    // A big frame is read with a big request, but one call never asks for more than 16 MiB: with
    // 40 MiB missing, the loop comes round again for the rest.
    const std::size_t want = std::max(parser_.wanted(), kReadPiece);
    auto n = stream_.receive_some(parser_.input(), std::min(want, std::size_t{16} << 20), deadline);
    if (!n) {
      // A receive limit that ran out leaves the stream in order: what arrived is still buffered.
      if (stream_.timed_out()) return fail(n.error());
      return break_with(n.error());
    }
    if (*n == 0) return break_with("the connection to the page was lost");
  }
}

void WebSocket::close() {
  // After an error no close frame is tried, since part of an earlier frame may have gone out and
  // the peer would read it as that frame's continuation.
  if (stream_.is_open() && !broken_) {
    // 1000, normal closure. The peer's answer is not awaited.
    const char code[2] = {0x03, static_cast<char>(0xE8)};
    (void)send_control(0x8, std::string_view(code, 2));
  }
  stream_.close();
}

}  // namespace vorna::tv
