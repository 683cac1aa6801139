// An https origin on 127.0.0.1 for tests: a TLS front with an ephemeral port and a certificate
// made for it (openssl, at start), which passes each connection's bytes on to a plain server on
// this machine (an HttpServer) and its answers back. The client trusts it through trust_file().
// Header-only; link OpenSSL::SSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/fd.h"
#include "support/loopback.h"
#include "support/minisign.h"
#include "support/support.h"

namespace vorna::support {

class TlsFront {
 public:
  // Listens at once, in front of the plain server at 127.0.0.1:`backend_port`; throws when it
  // cannot (no openssl, no port).
  explicit TlsFront(uint16_t backend_port) : backend_port_(backend_port) {
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    const Ran made = run(dir_, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", key, "-out", cert, "-days", "2", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.status != 0)
      throw std::runtime_error("openssl could not make a certificate: " + made.err);
    trust_ = cert;
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the TLS front cannot use its certificate");
    listener_.emplace([this](UniqueFd fd) { relay(std::move(fd)); });
  }

  // Stops accepting and waits for every connection (each notices within 100 ms).
  ~TlsFront() {
    stopping_ = true;
    listener_.reset();
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(listener_->port()); }
  // The PEM file of its certificate, for the client to trust.
  const std::string& trust_file() const { return trust_; }

 private:
  struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  void relay(UniqueFd client) {
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
    UniqueFd backend(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(backend_port_);
    if (!backend || ::connect(backend.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return;
    char buf[16384];
    while (!stopping_) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {backend.get(), POLLIN, 0}};
      if (SSL_pending(ssl.get()) == 0 && ::poll(fds, 2, 100) <= 0) continue;
      if (SSL_pending(ssl.get()) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) {
          const int why = SSL_get_error(ssl.get(), n);
          if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) continue;
          ::shutdown(backend.get(), SHUT_WR);  // the client is done sending
          fds[0].fd = -1;
        } else if (::send(backend.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          return;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(backend.get(), buf, sizeof buf, 0);
        if (n <= 0) break;  // the answer is complete
        if (SSL_write(ssl.get(), buf, static_cast<int>(n)) != n) return;
      }
    }
    SSL_shutdown(ssl.get());
  }

  TempDir dir_{"tls"};
  std::string trust_;
  uint16_t backend_port_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::atomic<bool> stopping_{false};
  std::optional<LoopbackListener> listener_;  // last: its connections use everything above
};

}  // namespace vorna::support
