// The link's sockets on Winsock under Wine: a refused connect, an answer read by its length, a
// peer that never answers cut off by the receive limit, a taken port seen as taken.
#include "tv/socket.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <thread>

namespace vorna::tv {
namespace {

// A listener on 127.0.0.1 at a free port, owned by the test.
class Listener {
 public:
  Listener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(s_, 4);
    int len = sizeof addr;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ::ntohs(addr.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    ::WSACleanup();
  }
  std::uint16_t port() const { return port_; }
  // Accepts one connection, reads the request's head, sends `answer` (if any), and keeps the
  // connection open until `hold` ends.
  std::thread serve(std::string answer, std::chrono::milliseconds hold) {
    return std::thread([this, answer = std::move(answer), hold] {
      SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string head;
      char buf[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!answer.empty()) ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
      std::this_thread::sleep_for(hold);
      ::closesocket(c);
    });
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(WinSocket, ConnectRefusedIsAnErrorNotATimeout) {
  std::uint16_t port = 0;
  {
    Listener gone;
    port = gone.port();
  }
  auto stream = TcpStream::connect_local(port, {});
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().ends_with("(os error 10061)")) << stream.error();
  EXPECT_FALSE(local_port_taken(port));
}

TEST(WinSocket, HttpGetReadsTheBodyByItsLength) {
  Listener listener;
  EXPECT_TRUE(local_port_taken(listener.port()));
  // More than the length arrives; the connection stays open, as DevTools endpoints keep it.
  auto server =
      listener.serve("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"a\":\"\u00e9\"}  beyond",
                     std::chrono::milliseconds(2000));
  auto body = http_get(listener.port(), "/json/version");
  server.join();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{\"a\":\"\u00e9\"}  ");
}

TEST(WinSocket, ASilentPeerRunsIntoTheReceiveLimit) {
  Listener listener;
  auto server = listener.serve("", std::chrono::milliseconds(1500));
  SocketLimits limits;
  limits.receive = std::chrono::milliseconds(300);
  auto stream = TcpStream::connect_local(listener.port(), limits);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->send_all("GET / HTTP/1.1\r\n\r\n"));
  std::string got;
  auto n = stream->receive_some(got, 100);
  ASSERT_FALSE(n);
  EXPECT_TRUE(stream->timed_out());
  EXPECT_TRUE(n.error().ends_with("(os error 10060)")) << n.error();
  EXPECT_EQ(got, "");
  server.join();
  // The limits the link runs with.
  EXPECT_EQ(SocketLimits{}.connect, std::chrono::milliseconds(800));
  EXPECT_EQ(SocketLimits{}.receive, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace vorna::tv
