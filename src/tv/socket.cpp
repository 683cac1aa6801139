#include "tv/socket.h"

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
#include <charconv>

#include "base/fd.h"
#include "base/text.h"

namespace vorna::tv {
namespace {

constexpr std::size_t kPiece = 4096;
constexpr std::size_t kHeaderCap = 65536;

// How often a wait looks at the stop token while it has not been requested.
constexpr std::chrono::milliseconds kStopCheck{100};

using SteadyClock = std::chrono::steady_clock;

// A receive or send limit that ran out shows as EAGAIN; it is reported as what it is.
std::string socket_error_text(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
  return errno_text(code);
}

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

TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(other.fd_), limits_(std::move(other.limits_)), timed_out_(other.timed_out_) {
  other.fd_ = -1;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    limits_ = std::move(other.limits_);
    timed_out_ = other.timed_out_;
    other.fd_ = -1;
  }
  return *this;
}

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
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) return fail(errno_text(errno));
    if (ready > 0) return ok();
    now = SteadyClock::now();
  }
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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
  if (fd_ < 0) return fail(errno_text(EBADF));
  limits_.receive = limit;
  return ok();
}

Status TcpStream::send_all(std::string_view bytes) { return send_parts({&bytes, 1}); }

Status TcpStream::send_parts(std::span<const std::string_view> parts) {
  timed_out_ = false;
  // Enough entries for every caller; more parts go in later calls.
  constexpr std::size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  std::size_t first = 0;   // the first part not yet sent completely
  std::size_t offset = 0;  // how much of it went already
  for (;;) {
    while (first < parts.size() && offset == parts[first].size()) {
      ++first;
      offset = 0;
    }
    if (first == parts.size()) return ok();
    std::size_t count = 0;
    for (std::size_t k = first; k < parts.size() && count < kMaxParts; ++k) {
      const std::size_t skip = k == first ? offset : 0;
      iov[count].iov_base = const_cast<char*>(parts[k].data() + skip);
      iov[count].iov_len = parts[k].size() - skip;
      ++count;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait(POLLOUT, limits_.send, Deadline::max()); !ready) return ready;
        continue;
      }
      return fail(socket_error_text(errno));
    }
    // Walk the parts forward by what went out.
    for (auto sent = static_cast<std::size_t>(n); sent > 0;) {
      const std::size_t take = std::min(sent, parts[first].size() - offset);
      offset += take;
      sent -= take;
      if (offset == parts[first].size() && sent > 0) {
        ++first;
        offset = 0;
      }
    }
  }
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
        got = ::recv(fd_, p + old, max, MSG_DONTWAIT);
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
