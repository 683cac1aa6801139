// A recording relay between the link and TradingView's debugging port. Every byte passes unchanged
// both ways; on each WebSocket connection the relay also decodes the messages the client sends and
// records the expression of every Runtime.evaluate, with the page it went to. So a test sees
// exactly what crossed the socket: which scripts, how many calls, in which order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::tv::testing {

class Relay {
 public:
  struct Sent {
    std::string page;  // the target id from the WebSocket request path
    std::string expression;
  };

  // Listens on a free port of 127.0.0.1 and relays every connection to `target_port`.
  explicit Relay(std::uint16_t target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // The evaluations recorded since the last take, in the order they were sent.
  std::vector<Sent> take();
  // The expressions of `sent` that went to one page.
  static std::vector<std::string> to_page(const std::vector<Sent>& sent, const std::string& page);

 private:
  struct Connection;
  void accept_loop();
  void client_to_target(Connection& c);
  void record(const std::string& page, const std::string& message);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Sent> sent_;
};

}  // namespace vorna::tv::testing
