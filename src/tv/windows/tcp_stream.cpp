// The link's TCP stream on Winsock: non-blocking, every wait a WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "system/windows/win.h"
#include "tv/socket.h"

namespace vorna::tv {
namespace {

// How often a wait looks at the stop token while it has not been requested.
constexpr std::chrono::milliseconds kStopCheck{100};

using SteadyClock = std::chrono::steady_clock;
using system::windows::win_error_text;

SOCKET sock(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

std::string wsa_text(int code) { return win_error_text(static_cast<DWORD>(code)); }

// Winsock is started once for the process and stays up until it ends; the first failure is kept.
int winsock_started() {
  // The static's initializer runs on the first call and later calls reuse its result. WSAStartup
  // returns its error directly, so 0 means Winsock is up.
  static const int code = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return code;
}

// A receive or send limit that ran out is reported as what it is.
std::string socket_error_text(int code) {
  // On a non-blocking socket this code only means "not now", so its own text would mislead a
  // reader of the error.
  if (code == WSAEWOULDBLOCK) code = WSAETIMEDOUT;
  return wsa_text(code);
}

// Owns a socket until it is handed to a stream.
struct SocketOwner {
  SOCKET s = INVALID_SOCKET;
  ~SocketOwner() {
    // INVALID_SOCKET marks a socket already handed on, which must stay open here.
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

void SocketTraits::close(std::intptr_t socket) noexcept { ::closesocket(sock(socket)); }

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
      return fail(wsa_text(WSAETIMEDOUT));
    }
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!stop_seen && limits_.stop.stop_possible()) slice = std::min(slice, kStopCheck);
    WSAPOLLFD p{sock(fd_.get()), events, 0};
    const int ready = ::WSAPoll(&p, 1, static_cast<INT>(slice.count()));
    if (ready == SOCKET_ERROR) return fail(wsa_text(::WSAGetLastError()));
    if (ready > 0) return ok();
    now = SteadyClock::now();
  }
}

bool local_port_taken(std::uint16_t port) {
  if (winsock_started() != 0) return false;
  SocketOwner s{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (s.s == INVALID_SOCKET) return false;
  // No SO_REUSEADDR: on Windows it would let the bind take a port another listener holds.
  const sockaddr_in addr = loopback(port);
  // Only "address in use" counts as taken; a bind that fails for another reason answers false.
  return ::bind(s.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
         ::WSAGetLastError() == WSAEADDRINUSE;
}

Result<TcpStream> TcpStream::connect_local(std::uint16_t port, const SocketLimits& limits) {
  if (const int code = winsock_started(); code != 0) return fail(wsa_text(code));
  SocketOwner s{::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)};
  if (s.s == INVALID_SOCKET) return fail(wsa_text(::WSAGetLastError()));
  u_long nonblocking = 1;
  if (::ioctlsocket(s.s, FIONBIO, &nonblocking) != 0) return fail(wsa_text(::WSAGetLastError()));
  TcpStream stream(static_cast<std::intptr_t>(std::exchange(s.s, INVALID_SOCKET)), limits);
  const sockaddr_in addr = loopback(port);
  if (::connect(sock(stream.fd_.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return fail(wsa_text(code));
    // A refused connect shows as POLLERR / POLLHUP: the wait ends, SO_ERROR says why.
    if (auto ready = stream.wait(POLLOUT, limits.connect, Deadline::max()); !ready)
      return fail(ready.error());
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock(stream.fd_.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                     &len) != 0)
      return fail(wsa_text(::WSAGetLastError()));
    if (err != 0) return fail(wsa_text(err));
  }
  const BOOL one = TRUE;
  ::setsockopt(sock(stream.fd_.get()), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&one), sizeof one);
  return stream;
}

Status TcpStream::set_receive_limit(std::chrono::milliseconds limit) {
  if (!fd_) return fail(wsa_text(WSAENOTSOCK));
  limits_.receive = limit;
  return ok();
}

Status TcpStream::send_all(std::string_view bytes) { return send_parts({&bytes, 1}); }

Status TcpStream::send_parts(std::span<const std::string_view> parts) {
  timed_out_ = false;
  constexpr std::size_t kMaxParts = 8;
  WSABUF bufs[kMaxParts];
  PendingParts pending(parts);
  while (!pending.done()) {
    DWORD count = 0;
    pending.gather(kMaxParts, [&](const char* data, std::size_t size) {
      // A part beyond 1 GiB goes in pieces: WSABUF lengths are 32 bits.
      const auto len = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
      bufs[count++] = {len, const_cast<char*>(data)};
      return std::size_t{len};
    });
    DWORD sent_now = 0;
    if (::WSASend(sock(fd_.get()), bufs, count, &sent_now, 0, nullptr, nullptr) != 0) {
      const int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK) {
        if (auto ready = wait(POLLOUT, limits_.send, Deadline::max()); !ready) return ready;
        continue;
      }
      return fail(socket_error_text(code));
    }
    pending.advance(sent_now);
  }
  return ok();
}

Result<std::size_t> TcpStream::receive_some(std::string& out, std::size_t max, Deadline deadline) {
  timed_out_ = false;
  const std::size_t old = out.size();
  const int want = static_cast<int>(std::min<std::size_t>(max, 1u << 30));
  for (;;) {
    if (auto ready = wait(POLLIN, limits_.receive, deadline); !ready) return fail(ready.error());
    int got = 0;
    int code = 0;
    out.resize_and_overwrite(old + static_cast<std::size_t>(want), [&](char* p, std::size_t) {
      got = ::recv(sock(fd_.get()), p + old, want, 0);
      if (got == SOCKET_ERROR) {
        code = ::WSAGetLastError();
        return old;
      }
      return old + static_cast<std::size_t>(got);
    });
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    if (code == WSAEWOULDBLOCK) continue;  // woken without data after all
    return fail(socket_error_text(code));
  }
}

}  // namespace vorna::tv
