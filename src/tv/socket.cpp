#include "tv/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "system/utf8.h"

namespace vorna::tv {
namespace {

constexpr std::size_t kPiece = 4096;
constexpr std::size_t kHeaderCap = 65536;

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  // A zero timeval means "wait for ever" to the kernel; the smallest limit is one microsecond.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpStream> TcpStream::connect_local(std::uint16_t port, const SocketLimits& limits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_text(errno));
  TcpStream stream(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limits.connect.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(errno_text(errno));
    if (ready == 0) return fail(errno_text(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno_text(errno));
    if (err != 0) return fail(errno_text(err));
  }
  // Blocking from here on, with the kernel enforcing the send and receive limits.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail(errno_text(errno));
  const timeval snd = to_timeval(limits.send), rcv = to_timeval(limits.receive);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
    return fail(errno_text(errno));
  // Requests are written in one piece; there is nothing to gain from Nagle's delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

Status TcpStream::set_receive_limit(std::chrono::milliseconds limit) {
  const timeval rcv = to_timeval(limit);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
    return fail(errno_text(errno));
  return ok();
}

Status TcpStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(socket_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> TcpStream::receive_some(std::string& out, std::size_t max) {
  const std::size_t old = out.size();
  ssize_t got = 0;
  int code = 0;
  // No zero fill of the room: the kernel writes it, and whatever it did not write is cut off.
  out.resize_and_overwrite(old + max, [&](char* p, std::size_t) {
    do {
      got = ::recv(fd_, p + old, max, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      code = errno;
      return old;
    }
    return old + static_cast<std::size_t>(got);
  });
  if (got < 0) return fail(socket_error_text(code));
  return static_cast<std::size_t>(got);
}

Result<std::string> http_get(std::uint16_t port, std::string_view path,
                             const SocketLimits& limits) {
  auto stream = TcpStream::connect_local(port, limits);
  if (!stream) return fail(stream.error());
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (auto sent = stream->send_all(request); !sent) return fail(sent.error());

  std::string buf;
  std::size_t header_end;
  for (;;) {
    auto n = stream->receive_some(buf, kPiece);
    if (!n) return fail(n.error());
    // The end marker may straddle two pieces: look a little before the new bytes.
    header_end = buf.find("\r\n\r\n", buf.size() - *n >= 3 ? buf.size() - *n - 3 : 0);
    if (header_end != std::string::npos) break;
    if (*n == 0) return fail("the port closed without answering");
    if (buf.size() > kHeaderCap) return fail("the port answered with no end of headers");
  }
  header_end += 4;

  const std::string head =
      system::replace_invalid_utf8(std::string_view(buf).substr(0, header_end));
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
    if (!iequals(trim(line.substr(0, colon)), "content-length")) continue;
    length = parse_length(trim(line.substr(colon + 1)));
    break;  // the first such line decides, usable or not
  }
  if (!length) return fail("the port answered without a length");

  std::string body = buf.substr(header_end);
  while (body.size() < *length) {
    auto n = stream->receive_some(body, kPiece);
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  if (body.size() > *length) body.resize(static_cast<std::size_t>(*length));
  if (auto bad = system::invalid_utf8_at(body))
    return fail("the port answered invalid UTF-8 at byte " + std::to_string(*bad));
  return body;
}

}  // namespace vorna::tv
