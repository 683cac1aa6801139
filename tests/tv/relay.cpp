/*
 * Sits between a DevTools client and the browser's port, passes bytes on unchanged in both
 * directions and keeps the text of each Runtime.evaluate sent to a page. The acceptor thread pairs
 * every client with its own connection to the target and gives the pair two threads: one copies
 * answers back, the other decodes the client's WebSocket frames before forwarding them. Those
 * decoding threads add to one record under mu_, which take() empties.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorna::tv::testing {
namespace {

// Loops because send may take only part: of 1000 bytes with 600 taken, 400 go in the next round.
// MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the test process;
// on an error the rest is dropped.
void send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
}

// Answers a connected socket that the caller must close, or -1 when the port refuses.
int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Both threads use the two sockets through a reference to this object, so it must stay in place
// and outlive them.
struct Relay::Connection {
  int client = -1;
  int target = -1;
  std::thread up;    // client -> target, decoded
  std::thread down;  // target -> client
};

// Port 0 lets the kernel choose a free one, which getsockname reads back. The acceptor starts
// last, once the socket and port it relies on are set.
Relay::Relay(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the connections are walked, so none can be added meanwhile. Their sockets are
  // shut down to wake blocked recv calls, and closed only after both threads are joined, so a
  // descriptor number cannot be reused under a running thread.
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (auto& c : connections_) {
    ::shutdown(c->client, SHUT_RDWR);
    ::shutdown(c->target, SHUT_RDWR);
  }
  for (auto& c : connections_) {
    c->up.join();
    c->down.join();
    ::close(c->client);
    ::close(c->target);
  }
}

void Relay::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Wakes at least every 200 ms to look at stop_ again.
    if (::poll(&p, 1, 200) != 1) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int target = connect_local(target_port_);
    if (target < 0) {
      ::close(client);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->target = target;
    // Refers to the heap object, not to the unique_ptr, so it stays valid when the pointer moves
    // into connections_ and when that vector grows.
    Connection& ref = *c;
    c->down = std::thread([&ref] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(ref.target, buf, sizeof buf, 0);
        if (n <= 0) break;
        send_all(ref.client, buf, static_cast<std::size_t>(n));
      }
      ::shutdown(ref.client, SHUT_WR);
    });
    c->up = std::thread([this, &ref] { client_to_target(ref); });
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(c));
  }
}

void Relay::client_to_target(Connection& c) {
  std::string buf;  // bytes not decoded yet
  // A connection begins in neither state. Its first request line decides for good between `plain`,
  // copied unread, and `in_frames`.
  bool in_frames = false, plain = false;
  std::string page, message;
  char piece[65536];
  for (;;) {
    const ssize_t n = ::recv(c.client, piece, sizeof piece, 0);
    if (n <= 0) break;
    // The bytes go on only once what they complete is recorded: the answer to an evaluation can
    // then never reach the link (and the test) before the evaluation is in the record.
    const auto forward = [&] { send_all(c.target, piece, static_cast<std::size_t>(n)); };
    if (plain) {
      forward();
      continue;
    }
    buf.append(piece, static_cast<std::size_t>(n));
    if (!in_frames) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        forward();
        continue;
      }
      // "GET /devtools/page/<id> HTTP/1.1" opens a page's WebSocket; anything else is plain HTTP.
      const std::string line = buf.substr(0, buf.find("\r\n"));
      constexpr std::string_view kPage = "GET /devtools/page/";
      if (!line.starts_with(kPage)) {
        plain = true;
        forward();
        continue;
      }
      // The prefix is 19 characters long: in "GET /devtools/page/AB12 HTTP/1.1" the next space is
      // at 23, so the four characters from 19 on give "AB12".
      page = line.substr(kPage.size(), line.find(' ', kPage.size()) - kPage.size());
      // Whatever follows the blank line may already be the start of a frame and stays in the
      // buffer.
      buf.erase(0, end + 4);
      in_frames = true;
    }
    // Client frames: FIN/opcode, masked length, mask, payload.
    for (;;) {
      // Every break in this loop means the frame is incomplete: its bytes stay in buf and decoding
      // restarts at its first byte after the next recv.
      if (buf.size() < 2) break;
      const auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
      const bool fin = b(0) & 0x80;
      const int opcode = b(0) & 0x0F;
      std::uint64_t len = b(1) & 0x7F;
      std::size_t head = 2;
      // Lengths up to 125 sit in the second byte; 126 means two more bytes hold it, 127 eight,
      // highest byte first. The bytes 81 FE 01 2C give a final text frame of 0x012C = 300 bytes,
      // with a header of 4 bytes plus 4 of mask, 308 in all.
      if (len == 126) {
        if (buf.size() < 4) break;
        len = (std::uint64_t{b(2)} << 8) | b(3);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + static_cast<std::size_t>(i));
        head = 10;
      }
      const bool masked = b(1) & 0x80;
      const std::size_t mask_at = head;
      if (masked) head += 4;
      if (buf.size() < head + len) break;
      std::string payload = buf.substr(head, static_cast<std::size_t>(len));
      // XOR with the repeating four-byte mask undoes itself. The mask is read from buf, so the
      // frame may be erased only afterwards.
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i)
          payload[i] = static_cast<char>(payload[i] ^ buf[mask_at + (i & 3)]);
      }
      buf.erase(0, head + static_cast<std::size_t>(len));
      // A message may be split into a text frame and continuations (opcode 0), joined here until
      // FIN. Pings and other control frames may come in between and leave the partial message
      // alone.
      if (opcode == 0x1 || opcode == 0x0) {
        message += payload;
        if (fin) {
          record(page, message);
          message.clear();
        }
      }
    }
    // Part of a frame is passed on too; its message is recorded when the last piece arrives,
    // before that piece is sent.
    forward();
  }
  ::shutdown(c.target, SHUT_WR);
}

// Ignores text that is no JSON object, other methods, and calls without a params object. An
// evaluation with no expression is kept with an empty text.
void Relay::record(const std::string& page, const std::string& message) {
  const auto value = nlohmann::json::parse(message, nullptr, false);
  if (!value.is_object() || value.value("method", "") != "Runtime.evaluate") return;
  const auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return;
  std::lock_guard lock(mu_);
  sent_.push_back({page, params->value("expression", "")});
}

// Hands over the record and leaves it empty, so each evaluation is answered once, and a call
// before an action clears what came earlier.
std::vector<Relay::Sent> Relay::take() {
  std::lock_guard lock(mu_);
  return std::exchange(sent_, {});
}

// Keeps the order of `sent`; the page id must match exactly.
std::vector<std::string> Relay::to_page(const std::vector<Sent>& sent, const std::string& page) {
  std::vector<std::string> out;
  for (const auto& s : sent)
    if (s.page == page) out.push_back(s.expression);
  return out;
}

}  // namespace vorna::tv::testing
