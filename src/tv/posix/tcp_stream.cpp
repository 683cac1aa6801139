// The link's TCP stream on POSIX sockets: non-blocking, every wait a poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "tv/socket.h"

namespace vorna::tv {
namespace {

// How often a wait looks at the stop token while it has not been requested.
constexpr std::chrono::milliseconds kStopCheck{100};

using SteadyClock = std::chrono::steady_clock;

// A receive or send limit that ran out shows as EAGAIN; it is reported as what it is.
std::string socket_error_text(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
  return errno_text(code);
}

}  // namespace

Status TcpStream::wait(short events, std::chrono::milliseconds limit, Deadline deadline) {
  auto now = SteadyClock::now();
  deadline = std::min(deadline, now + limit);
  bool stop_seen = false;
  for (;;) {
    if (!stop_seen && limits_.stop.stop_requested()) {
      stop_seen = true;
      deadline = std::min(deadline, now + kStoppedWait);
    }
    if (now >= deadline) {
      timed_out_ = true;
      return fail(errno_text(ETIMEDOUT));
    }
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Short slices only while a stop can still come and has not been seen.
    if (!stop_seen && limits_.stop.stop_possible()) slice = std::min(slice, kStopCheck);
    pollfd p{static_cast<int>(fd_.get()), events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) return fail(errno_text(errno));
    if (ready > 0) return ok();
    now = SteadyClock::now();
  }
}

void SocketTraits::close(std::intptr_t socket) noexcept { ::close(static_cast<int>(socket)); }

bool local_port_taken(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
         errno == EADDRINUSE;
}

Result<TcpStream> TcpStream::connect_local(std::uint16_t port, const SocketLimits& limits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_text(errno));
  TcpStream stream(fd, limits);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    if (auto ready = stream.wait(POLLOUT, limits.connect, Deadline::max()); !ready)
      return fail(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno_text(errno));
    if (err != 0) return fail(errno_text(err));
  }
  // The socket stays non-blocking: every wait is a poll bounded by the limits and the stop token.
  // Requests are written in one piece; there is nothing to gain from Nagle's delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

Status TcpStream::set_receive_limit(std::chrono::milliseconds limit) {
  if (!fd_) return fail(errno_text(EBADF));
  limits_.receive = limit;
  return ok();
}

Status TcpStream::send_all(std::string_view bytes) { return send_parts({&bytes, 1}); }

Status TcpStream::send_parts(std::span<const std::string_view> parts) {
  timed_out_ = false;
  // Enough entries for every caller; more parts go in later calls.
  constexpr std::size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  PendingParts pending(parts);
  while (!pending.done()) {
    std::size_t count = 0;
    pending.gather(kMaxParts, [&](const char* data, std::size_t size) {
      iov[count++] = {const_cast<char*>(data), size};
      return size;
    });
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait(POLLOUT, limits_.send, Deadline::max()); !ready) return ready;
        continue;
      }
      return fail(socket_error_text(errno));
    }
    pending.advance(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> TcpStream::receive_some(std::string& out, std::size_t max, Deadline deadline) {
  timed_out_ = false;
  const std::size_t old = out.size();
  for (;;) {
    if (auto ready = wait(POLLIN, limits_.receive, deadline); !ready) return fail(ready.error());
    ssize_t got = 0;
    int code = 0;
    // No zero fill of the room: the kernel writes it, and whatever it did not write is cut off.
    out.resize_and_overwrite(old + max, [&](char* p, std::size_t) {
      do {
        got = ::recv(fd_.get(), p + old, max, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        code = errno;
        return old;
      }
      return old + static_cast<std::size_t>(got);
    });
    if (got >= 0) return static_cast<std::size_t>(got);
    if (code == EAGAIN || code == EWOULDBLOCK) continue;  // woken without data after all
    return fail(socket_error_text(code));
  }
}

}  // namespace vorna::tv
