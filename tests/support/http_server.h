// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests and benchmarks that need
// a real peer: each connection carries one request, read up to its blank line, and the route for
// its path writes whatever it likes on the raw socket (a whole answer, part of one, nothing)
// before the connection is closed. Every request is recorded. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "support/loopback.h"

namespace vorna::support {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // The value of the first header of that (lower-case) name; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [key, value] : headers)
        if (key == name) return value;
      return std::nullopt;
    }
  };
  // Answers one request on its connection socket. Runs on the connection's own thread.
  using Handler = std::function<void(int fd, const Request&)>;

  // Listens at once; throws when it cannot.
  HttpServer() = default;
  // Stops accepting, tells the routes to stop (stopping()), waits for every connection.
  ~HttpServer() { stopping_ = true; }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // A path without a route gets 404.
  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[path] = std::make_shared<Handler>(std::move(handler));
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // True once the server is being destroyed: long-running routes end.
  bool stopping() const { return stopping_; }

  // ---- what routes write ----------------------------------------------------------------------
  // False once the peer has gone.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A status line and headers up to the blank line; a length when given, and "Connection: close".
  static std::string head(int status, std::optional<uint64_t> length,
                          std::string_view extra_headers = {}) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    h += extra_headers;
    return h + "\r\n";
  }
  // A whole answer with a body.
  static Handler answer(int status, std::string body) {
    return [status, body = std::move(body)](int fd, const Request&) {
      send_all(fd, head(status, body.size()) + body);
    };
  }

 private:
  void serve(UniqueFd fd) {
    std::string text;
    char buf[4096];
    while (text.find("\r\n\r\n") == std::string::npos && text.size() < 65536) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.append(buf, static_cast<size_t>(n));
    }
    Request request = parse(text);
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      std::string path = request.target.substr(0, request.target.find('?'));
      if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
    }
    if (handler)
      (*handler)(fd.get(), request);
    else
      send_all(fd.get(), head(404, 0));
    ::shutdown(fd.get(), SHUT_WR);
  }

  static Request parse(std::string_view text) {
    Request r;
    auto line_end = text.find("\r\n");
    std::string_view line = text.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 != std::string_view::npos) {
      r.method = line.substr(0, sp1);
      r.target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
    }
    size_t at = line_end == std::string_view::npos ? text.size() : line_end + 2;
    while (at < text.size()) {
      auto end = text.find("\r\n", at);
      if (end == std::string_view::npos || end == at) break;
      std::string_view h = text.substr(at, end - at);
      at = end + 2;
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(h.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::move(name), std::string(value));
    }
    return r;
  }

  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>> routes_;
  std::vector<Request> requests_;
  // Last: its connections use everything above, and it is gone (every connection ended) before
  // any of it.
  LoopbackListener listener_{[this](UniqueFd fd) { serve(std::move(fd)); }};
};

}  // namespace vorna::support
