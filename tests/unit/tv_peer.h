// A scripted peer on 127.0.0.1 for the unit tests of the TradingView link's endpoint client: it
// accepts connections and runs a script on each (answers, frames, silence, an abrupt close), off
// the test's thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tv/websocket.h"

namespace vorna::tv::testing {

class Peer {
 public:
  using Script = std::function<void(int fd)>;

  // Accepts up to `connections` connections, one after the other; with `concurrent`, each runs
  // in a thread of its own as soon as it is accepted (a client that keeps one connection open
  // while it opens the next, as the link does with its pages).
  explicit Peer(Script script, int connections = 1, bool concurrent = false) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, connections, concurrent, script = std::move(script)] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || !(p.revents & POLLIN)) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const auto serve = [fd, script] {
          script(fd);
          ::close(fd);
        };
        if (concurrent) {
          connection_threads_.emplace_back(serve);
        } else {
          serve();
        }
      }
    });
  }
  ~Peer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : connection_threads_) t.join();
    ::close(listen_fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::uint16_t port() const { return port_; }

  // --- helpers for scripts ---
  static void send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has arrived (or the client closed); answers everything read.
  static std::string read_until(int fd, std::string_view marker) {
    std::string buf;
    char c;
    while (buf.find(marker) == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) break;
      buf += c;
    }
    return buf;
  }
  // Waits until the client closes its side (bounded).
  static void wait_closed(int fd, int ms = 10000) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
  // The server side of the WebSocket handshake; answers the request.
  static std::string accept_websocket(int fd) {
    const std::string request = read_until(fd, "\r\n\r\n");
    answer_websocket(fd, request);
    return request;
  }
  static void answer_websocket(int fd, const std::string& request) {
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    std::string key;
    if (at != std::string::npos)
      key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    send(fd,
         "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
             websocket_accept(key) + "\r\n\r\n");
  }
  // A server frame (never masked).
  static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      f += static_cast<char>(126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(127);
      for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((std::uint64_t{n} >> s) & 0xFF);
    }
    f.append(payload);
    return f;
  }
  static std::string text(std::string_view payload) { return frame(0x1, payload); }

  struct ClientFrame {
    std::uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;  // unmasked
    bool ok = false;
  };
  static ClientFrame read_frame(int fd) {
    ClientFrame f;
    const auto read_n = [&](std::size_t n) {
      std::string out(n, '\0');
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return std::string();
        got += static_cast<std::size_t>(r);
      }
      return out;
    };
    const std::string head = read_n(2);
    if (head.size() != 2) return f;
    f.fin = head[0] & 0x80;
    f.opcode = head[0] & 0x0F;
    f.masked = head[1] & 0x80;
    std::uint64_t len = head[1] & 0x7F;
    if (len == 126) {
      const std::string ext = read_n(2);
      len = (std::uint64_t{static_cast<unsigned char>(ext[0])} << 8) |
            static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
      const std::string ext = read_n(8);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    const std::string mask = f.masked ? read_n(4) : std::string(4, '\0');
    f.payload = read_n(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i & 3];
    f.ok = true;
    return f;
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connection_threads_;  // written by thread_ only, joined after it
};

}  // namespace vorna::tv::testing
