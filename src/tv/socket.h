// Plain TCP to TradingView's debugging endpoint on this machine, and the small HTTP GET the link
// uses for /json/version and /json/list. Everything here blocks the calling thread; every wait is
// bounded by SocketLimits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::tv {

// The socket limits of the link. The defaults are the ones the link runs with; tests shorten them.
struct SocketLimits {
  std::chrono::milliseconds connect{800};
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds receive{5000};
};

// A connected TCP stream to 127.0.0.1. Move-only; closes on destruction.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // IPv4 127.0.0.1 at `port`; the connect waits at most limits.connect, then every send and
  // receive waits at most limits.send / limits.receive. Errors are the system error text
  // ("Connection refused (os error 111)"; a limit that runs out is "Connection timed out").
  static Result<TcpStream> connect_local(std::uint16_t port, const SocketLimits& limits);

  // Sends all of `bytes`. A send that cannot go on within the limit fails; the stream is then
  // unusable (part of the bytes may have gone).
  Status send_all(std::string_view bytes);
  // Receives up to `max` bytes and appends them to `out`; answers how many (0: the peer closed).
  Result<std::size_t> receive_some(std::string& out, std::size_t max);
  // Changes the receive limit of an open stream.
  Status set_receive_limit(std::chrono::milliseconds limit);

  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One HTTP/1.1 GET of `path` from 127.0.0.1 at `port`; answers the body.
// Reads in pieces of at most 4096 bytes. Errors:
//   "the port closed without answering"          (closed before the end of the headers)
//   "the port answered with no end of headers"   (more than 65536 bytes without one)
//   "the port answered " + first header line     (not a 200 status)
//   "the port answered without a length"         (no usable Content-Length)
//   "the port answered invalid UTF-8 at byte N"  (the body is not UTF-8)
//   the system error text for socket failures.
// A body longer than its length is cut to it; a peer that stops early gives the shorter body.
Result<std::string> http_get(std::uint16_t port, std::string_view path,
                             const SocketLimits& limits = {});

}  // namespace vorna::tv
