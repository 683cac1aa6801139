// Plain TCP to TradingView's debugging endpoint on this machine, and the small HTTP GET the link
// uses for /json/version and /json/list. Everything here blocks the calling thread; every wait is
// bounded by SocketLimits, and cut short once their stop token is requested.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/handle.h"
#include "tv/http_head.h"

namespace vorna::tv {

// The socket limits of the link. The defaults are the ones the link runs with; tests shorten them.
struct SocketLimits {
  std::chrono::milliseconds connect{800};
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds receive{5000};
  // The whole answer of one http_get, from the request on: a peer that trickles bytes cannot
  // keep the caller longer than this.
  std::chrono::milliseconds http_total{5000};
  // The application quits: once this is requested, a wait that is running or starts later lasts
  // at most kStoppedWait more (each wait on its own), then fails as a timeout.
  std::stop_token stop;
};

// How long any one wait may still last after the stop token was requested.
inline constexpr std::chrono::milliseconds kStoppedWait{1500};

// The socket a stream owns: a descriptor on POSIX, a SOCKET on Windows (INVALID_SOCKET is -1
// here too); each platform's stream closes it its own way.
struct SocketTraits {
  using value_type = std::intptr_t;
  static constexpr std::intptr_t invalid() noexcept { return -1; }
  static void close(std::intptr_t socket) noexcept;
};

// A connected TCP stream to 127.0.0.1. Move-only; closes on destruction.
class TcpStream {
 public:
  TcpStream() = default;

  using Deadline = std::chrono::steady_clock::time_point;

  // IPv4 127.0.0.1 at `port`; the connect waits at most limits.connect, then every send and
  // receive waits at most limits.send / limits.receive (and at most kStoppedWait once
  // limits.stop is requested). Errors are the system error text ("Connection refused (os error
  // 111)"; a limit that runs out is "Connection timed out (os error 110)").
  static Result<TcpStream> connect_local(std::uint16_t port, const SocketLimits& limits);

  // Sends all of `bytes`. A send that cannot go on within the limit fails; the stream is then
  // unusable (part of the bytes may have gone).
  Status send_all(std::string_view bytes);
  // Sends all of `parts`, one after the other, as if they were one piece: each system call takes
  // as much of all of them as the socket accepts (sendmsg), so a header and its payload need no
  // joining copy and usually go out in one call. Failures as for send_all.
  Status send_parts(std::span<const std::string_view> parts);
  // Receives up to `max` bytes and appends them to `out`; answers how many (0: the peer closed).
  // Waits at most the receive limit, and never past `deadline`.
  Result<std::size_t> receive_some(std::string& out, std::size_t max,
                                   Deadline deadline = Deadline::max());
  // Whether the last failed send or receive failed because a limit ran out (the stream is then
  // still in order for a receive: nothing was consumed).
  bool timed_out() const { return timed_out_; }
  // Changes the receive limit of an open stream.
  Status set_receive_limit(std::chrono::milliseconds limit);
  std::chrono::milliseconds receive_limit() const { return limits_.receive; }

  bool is_open() const { return bool(fd_); }
  void close() { fd_.reset(); }

 private:
  TcpStream(std::intptr_t fd, const SocketLimits& limits) : fd_(fd), limits_(limits) {}
  // Waits until the socket is ready for `events`, for at most `limit` and never past `deadline`.
  Status wait(short events, std::chrono::milliseconds limit, Deadline deadline);

  Handle<SocketTraits> fd_;
  SocketLimits limits_;
  bool timed_out_ = false;
};

// The bytes of a send of several parts still to go, as a system call that takes a list of
// buffers (sendmsg, WSASend) sees them after partial writes. Empty parts are passed over and
// never offered.
class PendingParts {
 public:
  explicit PendingParts(std::span<const std::string_view> parts) : parts_(parts) { settle(); }

  bool done() const { return first_ == parts_.size(); }
  // Calls put(data, size) for the pieces still to go, in order and at most `max` of them: the
  // rest of the part that went out in part, then the parts after it. put answers how many of
  // the bytes offered it takes (a buffer list with a smaller length type takes fewer); the walk
  // stops after a piece it did not take whole. Answers how many pieces it offered.
  template <class Put>
  std::size_t gather(std::size_t max, Put&& put) const {
    std::size_t count = 0;
    for (std::size_t k = first_; k < parts_.size() && count < max; ++k) {
      const std::string_view rest = parts_[k].substr(k == first_ ? offset_ : 0);
      if (rest.empty()) continue;
      ++count;
      if (put(rest.data(), rest.size()) != rest.size()) break;
    }
    return count;
  }
  // `sent` more bytes went out (at most what is still to go).
  void advance(std::size_t sent);

 private:
  void settle();  // moves past parts sent whole and empty parts

  std::span<const std::string_view> parts_;
  std::size_t first_ = 0;   // the first part not yet sent whole
  std::size_t offset_ = 0;  // how much of it went already
};

// Whether another program holds 127.0.0.1 at `port` now, so that a new listener could not bind it
// (a port in use by an open connection counts; one only in TIME_WAIT does not, as listeners bind
// with SO_REUSEADDR). Any other failure of the test answers false: the port may still be tried.
bool local_port_taken(std::uint16_t port);

// One HTTP/1.1 GET of `path` from 127.0.0.1 at `port`; answers the body.
// Reads in pieces of at most 4096 bytes; the whole answer must arrive within limits.http_total.
// Errors:
//   "the port closed without answering"          (closed before the end of the headers)
//   "the port answered with no end of headers"   (none ends within kMaxHttpHead bytes)
//   "the port answered " + first header line     (not a 200 status)
//   "the port answered without a length"         (no usable Content-Length)
//   "the port answered more than 16 MiB"         (a larger Content-Length; nothing of the body
//                                                 is read)
//   "the port answered invalid UTF-8 at byte N"  (the body is not UTF-8)
//   the system error text for socket failures ("Connection timed out (os error 110)" when a
//   limit or the whole answer's time ran out).
// A body longer than its length is cut to it (never read beyond it); a peer that stops early
// gives the shorter body.
Result<std::string> http_get(std::uint16_t port, std::string_view path,
                             const SocketLimits& limits = {});

}  // namespace vorna::tv
