// The HTTP client against a real server on 127.0.0.1: what a receiver's failure or exception does
// to a transfer, the three kinds of failure, a stop that ends a transfer while the server sends
// nothing, and the redirects it follows (never one that leaves https).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "net/http.h"
#include "support/http_server.h"
#include "support/support.h"
#include "support/tls_front.h"

using namespace vorna;
using namespace std::chrono_literals;
using support::HttpServer;
using testing::HasSubstr;

namespace {

// Keeps what arrives; fails or throws where it is told to.
class Recorder final : public net::BodyReceiver {
 public:
  // Picks the one callback that goes wrong and how: by a returned failure or by an exception.
  enum class Act { Accept, FailBegin, FailPiece, ThrowPiece };
  explicit Recorder(Act act = Act::Accept) : act_(act) {}

  Status begin(int status, std::optional<uint64_t> length) override {
    ++begins;
    this->status = status;
    this->length = length;
    if (act_ == Act::FailBegin) return fail("no thanks");
    return ok();
  }
  Status piece(std::string_view bytes) override {
    body += bytes;
    received += bytes.size();
    if (act_ == Act::FailPiece) return fail("disk full");
    if (act_ == Act::ThrowPiece) throw std::runtime_error("receiver broke");
    return ok();
  }

  int begins = 0;
  int status = 0;
  std::optional<uint64_t> length;
  std::string body;
  std::atomic<std::size_t> received{0};  // bytes of the body so far, for another thread to read

 private:
  Act act_;
};

TEST(HttpClient, AReceiversFailureEndsTheTransferWithItsText) {
  HttpServer server;
  // At 300 KiB the body is meant to arrive in several pieces, so stopping at the first one leaves
  // the recorded body shorter than the whole.
  std::string body(300 * 1024, 'x');
  server.route("/body", HttpServer::answer(200, body));
  const struct {
    Recorder::Act act;
    std::string text;
    bool pieces;
  } cases[] = {
      {Recorder::Act::FailBegin, "no thanks", false},
      {Recorder::Act::FailPiece, "disk full", true},
      {Recorder::Act::ThrowPiece, "receiver broke", true},
  };
  // All three end as a Receiver failure with the receiver's own text. The exception must not
  // escape from `get`: its `what()` becomes the error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder r(c.act);
    auto got = net::get({.url = server.origin() + "/body"}, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, net::GetFailure::Receiver);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(r.begins, 1);
    EXPECT_EQ(r.status, 200);
    // The length comes from the response head, so it is the full 307,200 bytes although the
    // transfer was cut short.
    EXPECT_EQ(r.length, body.size());
    EXPECT_EQ(!r.body.empty(), c.pieces);
    EXPECT_LT(r.body.size(), body.size()) << "the transfer stopped at the first failure";
  }
}

TEST(HttpClient, WhatTheClientCannotDoIsItsOwnError) {
  HttpServer server;
  // The port is read before the server is destroyed at the end of the lambda. It was free to
  // listen on a moment ago, so a connection to it should now be refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string([] {
                               HttpServer gone;  // a port nobody listens on once it is gone
                               return gone.port();
                             }());
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {closed + "/x", "Failed to connect to 127.0.0.1"},
      {"app://localhost/app/", "Protocol \"app\" not supported"},
      {"file:///etc/passwd", "Protocol \"file\" not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder r;
    auto got = net::get({.url = c.url}, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, net::GetFailure::Client);
    EXPECT_THAT(got.error().text, HasSubstr(c.text));
    // None of these gets as far as a response, so the receiver is never started.
    EXPECT_EQ(r.begins, 0);
  }
}

TEST(HttpClient, AStopEndsATransferWhileTheServerSendsNothing) {
  HttpServer server;
  server.route("/stalled", [&](int fd, const HttpServer::Request&) {
    HttpServer::send_all(fd, HttpServer::head(200, 1000) + "first bytes");
    // Bounded, so that a transfer that ignores its stop fails the test instead of hanging it.
    for (int i = 0; i < 2000 && !server.stopping(); ++i) std::this_thread::sleep_for(10ms);
  });
  std::stop_source stop;
  Recorder r;
  auto transfer = std::async(std::launch::async, [&] {
    return net::get({.url = server.origin() + "/stalled", .stop = stop.get_token()}, r);
  });
  // The first bytes are in; the server keeps the transfer open with the rest still to come.
  ASSERT_TRUE(support::eventually([&] { return r.received == 11; }, 10s));
  ASSERT_EQ(transfer.wait_for(0s), std::future_status::timeout) << "the server keeps it open";
  stop.request_stop();
  ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready);
  auto got = transfer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::GetFailure::Stopped);
  EXPECT_EQ(r.body, "first bytes");
}

// An https origin (a TLS front on the secure server) and a plain one, redirecting to each other.
TEST(HttpClient, ARedirectNeverLeavesHttps) {
  HttpServer plain, secure;
  support::TlsFront tls(secure.port());
  const auto redirect = [](std::string to) {
    return [to](int fd, const HttpServer::Request&) {
      HttpServer::send_all(fd, HttpServer::head(302, 0, "Location: " + to + "\r\n"));
    };
  };
  secure.route("/body", HttpServer::answer(200, "secure body"));
  secure.route("/to-https", redirect(tls.origin() + "/body"));
  secure.route("/to-http", redirect(plain.origin() + "/body"));
  secure.route("/to-ftp", redirect("ftp://127.0.0.1/body"));
  plain.route("/body", HttpServer::answer(200, "plain body"));
  plain.route("/to-http", redirect(plain.origin() + "/body"));
  plain.route("/to-https", redirect(tls.origin() + "/body"));
  plain.route("/to-https-to-http", redirect(tls.origin() + "/to-http"));
  const struct {
    std::string url;
    std::string body;  // when it arrives
    std::string text;  // when it is refused
  } cases[] = {
      {tls.origin() + "/to-https", "secure body", ""},
      {plain.origin() + "/to-http", "plain body", ""},
      {plain.origin() + "/to-https", "secure body", ""},
      {tls.origin() + "/to-http", "", "refused a redirect from https to http"},
      {plain.origin() + "/to-https-to-http", "", "refused a redirect from https to http"},
      {tls.origin() + "/to-ftp", "", "refused a redirect from https to ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto asked_plainly = plain.requests().size();
    Recorder r;
    auto got = net::get({.url = c.url, .trust = tls.trust_file()}, r);
    if (c.text.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, net::GetFailure::Client);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(r.begins, 0);
    // Nothing was asked over http after https (only a plain start itself is).
    EXPECT_EQ(plain.requests().size(), asked_plainly + (c.url.starts_with("http:") ? 1 : 0));
  }
  // A server the trust file does not vouch for is refused as ever.
  Recorder untrusted;
  EXPECT_FALSE(net::get({.url = tls.origin() + "/body"}, untrusted));
}

}  // namespace
