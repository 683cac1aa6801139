// The TradingView link's endpoint client against scripted peers: the HTTP reader, the WebSocket
// frames, and Runtime.evaluate with its error rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/support.h"
#include "tv/devtools.h"
#include "tv/link.h"
#include "tv/socket.h"
#include "tv/websocket.h"
#include "tv_peer.h"

namespace vorna::tv {
namespace {

using support::error_of;

using nlohmann::json;
using testing::Peer;
using namespace std::chrono_literals;

// Short receive limit so that a silent peer costs a quarter of a second, not five: only for the
// cases where the limit is what ends the call.
const SocketLimits kQuick{800ms, 1000ms, 250ms};
// Where the answer comes, the ordinary limits: a slow run (sanitizers, a loaded machine) is never
// cut short.
const SocketLimits kPatient{};

std::uint16_t closed_port() {
  // A port that was free a moment ago: nothing listens there.
  Peer gone([](int) {});
  const std::uint16_t port = gone.port();
  return port;  // the peer is gone with this scope; its port now refuses
}

// -------------------------------------------------------------------------------------------
// http_get

TEST(HttpGet, SendsExactlyTheRequestAndReadsByLength) {
  std::string request;
  Peer peer([&](int fd) {
    request = Peer::read_until(fd, "\r\n\r\n");
    Peer::send(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    // Like Chromium, the peer keeps the connection open: the body is read by its length.
    Peer::wait_closed(fd);
  });
  auto body = http_get(peer.port(), "/json/version", kPatient);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{}");
  EXPECT_EQ(request, "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, AnswersAndFailures) {
  const std::string big_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a');
  // A 200 answer with body "ok" whose head, blank line included, is `size` bytes.
  const auto head_of = [](std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ", end = "\r\nContent-Length: 2\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end + "ok";
  };
  const struct {
    const char* name;
    std::string answer;
    bool close;  // close after the answer (else keep the connection open)
    Result<std::string> expected;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok"},
      {"any letter case", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 2\r\n\r\nok", false, "ok"},
      {"plus sign and blanks", "HTTP/1.1 200 OK\r\nContent-Length:\t +2 \r\n\r\nok", false, "ok"},
      {"longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", false, "hel"},
      {"shorter, peer stops", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, "hello"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, ""},
      {"not 200", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
       fail("the port answered HTTP/1.1 404 Not Found")},
      {"200 only in HTTP/2 form", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n", false,
       fail("the port answered HTTP/2 200")},
      {"shorter than a status line", "HTTP/1\r\n\r\n", false, fail("the port answered HTTP/1")},
      {"invalid UTF-8 in the status line", "HTTP/1.1 500 \xff\r\n\r\n", false,
       fail("the port answered HTTP/1.1 500 \xEF\xBF\xBD")},
      {"no length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", true,
       fail("the port answered without a length")},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", true,
       fail("the port answered without a length")},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", true,
       fail("the port answered without a length")},
      {"first length line decides",
       "HTTP/1.1 200 OK\r\nContent-Length: \r\nContent-Length: 5\r\n\r\nhello", true,
       fail("the port answered without a length")},
      {"closed before the headers ended", "HTTP/1.1 200 OK\r\nContent-Len", true,
       fail("the port closed without answering")},
      {"closed at once", "", true, fail("the port closed without answering")},
      {"no end of headers within 65536 bytes", big_head, false,
       fail("the port answered with no end of headers")},
      {"a head of exactly 65536 bytes", head_of(65536), false, "ok"},
      // Sent at once, it arrives in pieces of 4096 bytes: the last one holds its end.
      {"a head that ends past 65536 bytes", head_of(66000), false,
       fail("the port answered with no end of headers")},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nok\xc3(", false,
       fail("the port answered invalid UTF-8 at byte 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](int fd) {
      Peer::read_until(fd, "\r\n\r\n");
      Peer::send(fd, c.answer);
      if (!c.close) Peer::wait_closed(fd);
    });
    EXPECT_EQ(http_get(peer.port(), "/json/list", kPatient), c.expected);
  }
}

TEST(HttpGet, HeadersSplitAcrossPieces) {
  Peer peer([&](int fd) {
    Peer::read_until(fd, "\r\n\r\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsplit!";
    for (char c : answer) {
      Peer::send(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
    Peer::wait_closed(fd);
  });
  EXPECT_EQ(http_get(peer.port(), "/", kPatient), "split!");
}

// Sends `bytes` one byte every 100 ms, for at most five seconds; stops when the client has gone.
void trickle(int fd, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size() && i < 50; ++i) {
    if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(HttpGet, TheWholeAnswerHasATimeLimit) {
  // Every read gets a byte in time; only the limit on the whole answer ends these.
  SocketLimits limits = kQuick;
  limits.receive = 1000ms;
  limits.http_total = 1000ms;
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"headers that never end", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100, 'a')},
      {"a body that never completes",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](int fd) {
      Peer::read_until(fd, "\r\n\r\n");
      trickle(fd, c.answer);
    });
    EXPECT_EQ(http_get(peer.port(), "/json/list", limits),
              fail("Connection timed out (os error 110)"));
  }
}

TEST(HttpGet, BodiesOverSixteenMebibytesAreRefused) {
  const std::uint64_t cap = std::uint64_t{16} << 20;
  const struct {
    std::uint64_t announced;
    bool sends_body;
    Result<std::size_t> expected;  // the body's size
  } cases[] = {
      {cap, true, cap},
      {cap + 1, false, fail("the port answered more than 16 MiB")},
      {std::uint64_t{1} << 30, false, fail("the port answered more than 16 MiB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    Peer peer([&](int fd) {
      Peer::read_until(fd, "\r\n\r\n");
      Peer::send(fd,
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n");
      if (c.sends_body) Peer::send(fd, std::string(c.announced, 'a'));
      Peer::wait_closed(fd);
    });
    SocketLimits limits = kQuick;
    limits.receive = 5000ms;
    auto body = http_get(peer.port(), "/json/list", limits);
    EXPECT_EQ(body ? Result<std::size_t>(body->size()) : fail(body.error()), c.expected);
  }
}

TEST(HttpGet, SocketFailuresCarryTheSystemText) {
  EXPECT_EQ(http_get(closed_port(), "/", kQuick), fail("Connection refused (os error 111)"));
  // A peer that never answers: the receive limit ends the wait.
  Peer silent([](int fd) { Peer::wait_closed(fd); });
  EXPECT_EQ(http_get(silent.port(), "/", kQuick), fail("Connection timed out (os error 110)"));
  // So does one that stops halfway through the body.
  Peer stalled([](int fd) {
    Peer::read_until(fd, "\r\n\r\n");
    Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    Peer::wait_closed(fd);
  });
  EXPECT_EQ(http_get(stalled.port(), "/", kQuick), fail("Connection timed out (os error 110)"));
}

// A send of several parts through a socket that takes at most `take` bytes a call into at most
// `max` buffers, each buffer holding at most `cap` bytes: every byte goes once and in order, no
// empty buffer is offered, and nothing is offered after a piece the buffer list cut short.
TEST(PendingParts, EveryByteGoesOnceAndInOrderWhateverEachCallTakes) {
  const std::vector<std::vector<std::string_view>> sends = {
      {},
      {""},
      {"", ""},
      {"header", "payload"},
      {"a", "", "bc", "", "", "def", ""},
      {"x", "y", "z", "1", "2", "3", "4", "5", "6", "7", "8"},  // more parts than buffers
  };
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  for (const auto& parts : sends) {
    std::string joined;
    for (auto part : parts) joined += part;
    for (const std::size_t take : {1u, 2u, 3u, 5u, 100u})
      for (const std::size_t max : {1u, 2u, 8u})
        for (const std::size_t cap : {kWhole, std::size_t{2}}) {
          SCOPED_TRACE(joined + ", taking " + std::to_string(take) + " into " +
                       std::to_string(max) + " buffers of " + std::to_string(cap));
          PendingParts pending(parts);
          std::string wire;
          for (int calls = 0; !pending.done(); ++calls) {
            ASSERT_LT(calls, 100) << "the send makes no progress";
            std::vector<std::string_view> offered;
            bool cut = false;
            const std::size_t count = pending.gather(max, [&](const char* data, std::size_t n) {
              EXPECT_FALSE(cut) << "a piece was offered after one cut short";
              EXPECT_GT(n, 0u) << "an empty buffer was offered";
              offered.emplace_back(data, std::min(n, cap));
              cut = n > cap;
              return offered.back().size();
            });
            ASSERT_EQ(count, offered.size());
            ASSERT_GE(count, 1u);
            ASSERT_LE(count, max);
            std::size_t sent = 0;
            for (auto piece : offered) {
              const std::size_t now = std::min(piece.size(), take - sent);
              wire.append(piece.substr(0, now));
              sent += now;
              if (sent == take) break;
            }
            pending.advance(sent);
          }
          EXPECT_EQ(wire, joined);
        }
  }
}

TEST(ProbeVersion, TakesTheTVDesktopWordOfTheUserAgent) {
  const struct {
    const char* ua;
    const char* version;
  } cases[] = {
      {"Mozilla/5.0 (X11) AppleWebKit/537.36 TVDesktop/2.14.0 Chrome/128 Safari/537.36", "2.14.0"},
      {"TVDesktop/1.0", "1.0"},
      {"Mozilla/5.0 TVDesktop/ Chrome/128", ""},
      {"Mozilla/5.0\u3000TVDesktop/3.1\u00a0Chrome", "3.1"},  // Unicode white space splits words
      {"Mozilla/5.0 xTVDesktop/3.1", ""},
      {"Mozilla/5.0 Chrome/128", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(version_from_user_agent(c.ua), c.version);
  }

  const auto serve = [](std::string body) {
    return [body](int fd) {
      Peer::read_until(fd, "\r\n\r\n");
      Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
      Peer::wait_closed(fd);
    };
  };
  {
    Peer peer(serve(R"({"Browser":"Chrome/156","User-Agent":"A TVDesktop/2.14.0 B"})"));
    EXPECT_EQ(probe_version(peer.port(), kPatient), "2.14.0");
  }
  {
    // The bare word: the port answers, but it is not TradingView's.
    Peer a(serve(R"({"User-Agent":"A TVDesktop/ B"})"));
    EXPECT_TRUE(port_answers(a.port(), kPatient));
    Peer b(serve(R"({"User-Agent":"A TVDesktop/ B"})"));
    EXPECT_EQ(connect(b.port(), {.limits = kPatient}), fail("the port is not TradingView's"));
  }
  {
    Peer peer(serve(R"({"User-Agent": 5})"));
    EXPECT_EQ(probe_version(peer.port(), kPatient), "");
  }
  {
    Peer peer(serve("{not json"));
    auto v = probe_version(peer.port(), kPatient);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with("parse error at line 1, column 3")) << v.error();
  }
  EXPECT_FALSE(port_answers(closed_port(), kPatient));
}

// -------------------------------------------------------------------------------------------
// WebSocket frames

std::vector<WsMessage> parse_all(FrameParser& parser, std::string_view bytes, bool byte_by_byte) {
  std::vector<WsMessage> out;
  const auto drain = [&] {
    for (;;) {
      auto m = parser.next();
      EXPECT_TRUE(m) << m.error();
      if (!m || !*m) return;
      out.push_back(std::move(**m));
    }
  };
  if (byte_by_byte) {
    for (char c : bytes) {
      parser.feed(std::string_view(&c, 1));
      drain();
    }
  } else {
    parser.feed(bytes);
    drain();
  }
  return out;
}

TEST(FrameParser, SplitAndFragmentedInputGivesWholeMessages) {
  const std::string medium(300, 'm'), large(70000, 'L');
  const std::string stream =
      Peer::text("short") + Peer::text(medium) + Peer::frame(0x2, large) +
      // A fragmented text with a ping between its fragments: the ping comes out first.
      Peer::frame(0x1, "frag", false) + Peer::frame(0x9, "ping!") + Peer::frame(0x0, "men", false) +
      Peer::frame(0x0, "ted", true) + Peer::text("");
  for (bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "byte by byte" : "at once");
    FrameParser parser;
    const auto messages = parse_all(parser, stream, byte_by_byte);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].payload, "short");
    EXPECT_EQ(messages[1].payload, medium);
    EXPECT_EQ(messages[2].kind, WsMessage::Kind::Binary);
    EXPECT_EQ(messages[2].payload, large);
    EXPECT_EQ(messages[3].kind, WsMessage::Kind::Ping);
    EXPECT_EQ(messages[3].payload, "ping!");
    EXPECT_EQ(messages[4].kind, WsMessage::Kind::Text);
    EXPECT_EQ(messages[4].payload, "fragmented");
    EXPECT_EQ(messages[5].payload, "");
  }
}

// The read-size hint names how many more bytes the frame being read needs, in each length form
// (a 16-bit length of 127 or 126 is a length, not a marker for the longer form).
TEST(FrameParser, WantedCountsTheBytesTheFrameStillNeeds) {
  const auto head16 = [](unsigned n) {
    return std::string{'\x81', '\x7e', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  };
  std::string head64 = "\x81\x7f";
  head64 += std::string("\x00\x00\x00\x00\x00\x00\x01\x00", 8);  // 256
  const struct {
    const char* name;
    std::string bytes;
    std::size_t wanted;
  } cases[] = {
      {"nothing yet", "", 2},
      {"one byte of the head", "\x81", 1},
      {"7-bit length, part of the payload",
       "\x81\x05"
       "ab",
       3},
      {"16-bit length still coming", std::string("\x81\x7e\x00", 3), 1},
      {"16-bit length 126", head16(126), 126},
      {"16-bit length 127", head16(127) + "x", 126},
      {"16-bit length 300", head16(300), 300},
      {"64-bit length still coming", std::string("\x81\x7f\x00\x00", 4), 6},
      {"64-bit length 256", head64 + "abc", 253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParser parser(1024);
    parser.feed(c.bytes);
    auto r = parser.next();
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(*r);
    EXPECT_EQ(parser.wanted(), c.wanted);
  }
}

TEST(FrameParser, RefusesMalformedAndOversizedInput) {
  std::string huge_header = "\x81\x7f";
  huge_header += std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8);  // 2^40 bytes announced
  std::string high_bit = "\x81\x7f";
  high_bit += std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8);
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"masked server frame",
       "\x81\x85"
       "abcd"
       "12345",
       "the page sent a masked frame"},
      {"reserved bit", "\xc1\x01x", "the page sent a frame with reserved bits set"},
      {"unknown opcode", "\x83\x01x", "the page sent a frame with the unknown opcode 3"},
      {"fragmented ping", std::string("\x09\x00", 2), "the page sent a fragmented control frame"},
      {"long control frame", "\x89\x7e\x00\x80",
       "the page sent a control frame longer than 125 bytes"},
      {"continuation first", "\x80\x01x", "the page sent a continuation frame outside a message"},
      {"text inside a fragmented text", Peer::frame(0x1, "a", false) + Peer::text("b"),
       "the page sent a new message before the last one ended"},
      {"announced size over the cap", huge_header, "the page sent a message larger than 1 MiB"},
      {"fragments over the cap",
       Peer::frame(0x1, std::string(600000, 'a'), false) +
           Peer::frame(0x0, std::string(600000, 'b')),
       "the page sent a message larger than 1 MiB"},
      {"length with the high bit", high_bit, "the page sent a frame with an invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParser parser(std::size_t{1} << 20);
    parser.feed(c.bytes);
    Result<std::optional<WsMessage>> r = std::nullopt;
    // Complete frames before the fault come out first.
    do {
      r = parser.next();
    } while (r && *r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The masking rule of RFC 6455 written out byte by byte: what the word-wise masker must match.
std::string reference_mask(std::string_view payload, const unsigned char mask[4]) {
  std::string out(payload);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i % 4]);
  return out;
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(ClientFrame, MaskingMatchesTheByteRuleAtEveryLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
  for (std::size_t n : {125u, 126u, 65535u, 65536u, 2u << 20}) lengths.push_back(n);
  const unsigned char mask[4] = {0x9c, 0x01, 0xff, 0x5a};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string payload = random_bytes(n, n);
    const std::string expected = reference_mask(payload, mask);

    const std::string f = client_frame(0x1, payload, mask);
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(f[1]) & 0x80, 0x80);
    const std::uint64_t form = static_cast<unsigned char>(f[1]) & 0x7F;
    std::uint64_t length = form;
    std::size_t head = 2;
    if (form == 126) {
      head = 4;
    } else if (form == 127) {
      head = 10;
    }
    ASSERT_GE(f.size(), head + 4);
    if (form >= 126) {
      length = 0;
      for (std::size_t i = 2; i < head; ++i)
        length = (length << 8) | static_cast<unsigned char>(f[i]);
    }
    // The shortest form that holds the length.
    EXPECT_EQ(head, n < 126 ? 2u : n <= 0xFFFF ? 4u : 10u);
    EXPECT_EQ(length, n);
    EXPECT_EQ(f.substr(head, 4), std::string(reinterpret_cast<const char*>(mask), 4));
    EXPECT_TRUE(f.substr(head + 4) == expected) << "the masked payload differs";

    // In place, from every alignment of the first byte; twice gives the payload back.
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::string buffer = std::string(shift, '#') + payload;
      const std::span<char> bytes(buffer.data() + shift, n);
      apply_mask(bytes, mask);
      ASSERT_TRUE(buffer.substr(shift) == expected) << "shift " << shift;
      apply_mask(bytes, mask);
      ASSERT_TRUE(buffer == std::string(shift, '#') + payload) << "shift " << shift;
    }
  }
}

// -------------------------------------------------------------------------------------------
// The WebSocket client and evaluate

const std::string kWsUrl = "ws://localhost:9/devtools/page/ABC?x=1";

TEST(WebSocketHandshake, SendsNoOriginAndChecksTheAnswer) {
  std::string request;
  Peer peer([&](int fd) {
    request = Peer::read_until(fd, "\r\n\r\n");
    Peer::answer_websocket(fd, request);
    Peer::wait_closed(fd);
  });
  auto ws = WebSocket::connect(peer.port(), kWsUrl, {kPatient});
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_TRUE(request.starts_with("GET /devtools/page/ABC?x=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Origin"), std::string::npos);
  EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos);
  ws->close();

  const struct {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "the page refused the WebSocket handshake: HTTP/1.1 403 Forbidden"},
      {"wrong accept",
       "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "the page answered the WebSocket handshake with a wrong Sec-WebSocket-Accept"},
      {"no upgrade", "HTTP/1.1 101 Switching\r\nConnection: Upgrade\r\n\r\n",
       "the page answered the WebSocket handshake without the upgrade headers"},
      {"stopped midway", "HTTP/1.1 101 Switching\r\nUpgr", "handshake interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p([&](int fd) {
      Peer::read_until(fd, "\r\n\r\n");
      Peer::send(fd, c.answer);
    });
    EXPECT_EQ(error_of(WebSocket::connect(p.port(), kWsUrl, {kPatient})), c.error);
  }
  // An address with line breaks cannot add lines to the request.
  std::string first_line;
  Peer encoded([&](int fd) {
    const std::string r = Peer::read_until(fd, "\r\n\r\n");
    first_line = r.substr(0, r.find("\r\n"));
    Peer::answer_websocket(fd, r);
    Peer::wait_closed(fd);
  });
  {
    auto ws = WebSocket::connect(encoded.port(), "ws://127.0.0.1/a\r\nX: y", {kPatient});
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_EQ(first_line, "GET /a%0D%0AX:%20y HTTP/1.1");
  }
  EXPECT_EQ(error_of(WebSocket::connect(1, "http://127.0.0.1/a", {kPatient})),
            "not a WebSocket address: http://127.0.0.1/a");
}

// A page on a scripted peer: the script gets the connection after the handshake.
struct ScriptedPage {
  explicit ScriptedPage(Peer::Script script, std::size_t max_message = kMaxMessage,
                        const SocketLimits& limits = kPatient)
      : peer([script](int fd) {
          Peer::accept_websocket(fd);
          script(fd);
        }) {
    auto ws = WebSocket::connect(peer.port(), kWsUrl, {limits, max_message});
    EXPECT_TRUE(ws) << ws.error();
    if (ws) page.socket = std::move(*ws);
  }
  Peer peer;
  TvPage page;
};

std::string reply(std::uint64_t id, const json& result) {
  return Peer::text(json{{"id", id}, {"result", result}}.dump());
}
json value(const json& v) { return {{"result", {{"type", "object"}, {"value", v}}}}; }

TEST(Evaluate, SendsTheRequestAndSkipsWhatIsNotItsReply) {
  std::vector<Peer::ClientFrame> got;
  ScriptedPage sp([&](int fd) {
    got.push_back(Peer::read_frame(fd));
    Peer::send(fd, Peer::text(R"({"method":"Runtime.consoleAPICalled","params":{}})") +  // event
                       reply(7, value("stale")) +     // another id
                       Peer::text(R"({"id":"1"})") +  // id of the wrong type
                       Peer::text("not json") + Peer::frame(0x2, R"({"id":1})") +  // binary
                       Peer::text("[1]") + reply(1, value({{"a", "b"}})));
    got.push_back(Peer::read_frame(fd));
    Peer::send(fd, reply(2, {{"result", {{"type", "undefined"}}}}));
    Peer::wait_closed(fd);
  });
  auto v = evaluate(sp.page, "say(\"hi\")\n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (json{{"a", "b"}}));
  auto undefined = evaluate(sp.page, "undefined");
  ASSERT_TRUE(undefined) << undefined.error();
  EXPECT_TRUE(undefined->is_null());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].masked);
  EXPECT_EQ(got[0].opcode, 0x1);
  EXPECT_EQ(
      got[0].payload,
      R"({"id":1,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"say(\"hi\")\n","returnByValue":true}})");
  EXPECT_EQ(json::parse(got[1].payload)["id"], 2);
  // The request text is what a JSON writer with sorted members makes.
  const std::string request = evaluate_request(9, "x\x01\"\\\t</script>\u2028");
  EXPECT_EQ(request, json::parse(request).dump());
}

TEST(EvaluateRequest, EscapesAtEveryPlaceOfAWord) {
  // Plain text is passed over a word at a time: a character to escape may sit anywhere in a word,
  // in the last, short one, or close to one already escaped.
  const std::string specials[] = {"\"",   "\\",       "\x01",         "\x1f", "\n",
                                  "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\"\\"};
  for (std::size_t at = 0; at < 18; ++at) {
    for (const std::string& special : specials) {
      SCOPED_TRACE(::testing::Message() << at << " " << json(special).dump());
      for (std::size_t after : {0u, 3u, 10u}) {
        const std::string expression = std::string(at, 'a') + special + std::string(after, 'b');
        const std::string request = evaluate_request(3, expression);
        const json parsed = json::parse(request);
        EXPECT_EQ(parsed["params"]["expression"], expression);
        EXPECT_EQ(request, parsed.dump());
      }
    }
  }
}

TEST(Evaluate, AMultiMegabyteRequestArrivesWhole) {
  // A chunk much larger than the socket takes at once: header and text go out in several calls.
  std::string expression = "f(\"";
  for (std::size_t i = 0; expression.size() < (2u << 20); ++i)
    expression += i % 4099 == 0 ? "\\\"" : "QUJD";
  expression += "\")";
  Peer::ClientFrame got;
  {
    ScriptedPage sp([&](int fd) {
      got = Peer::read_frame(fd);
      Peer::send(fd, reply(1, value(7)));
      Peer::wait_closed(fd);
    });
    EXPECT_EQ(evaluate(sp.page, expression), json(7));
  }  // the peer's thread has ended: what it received is complete
  EXPECT_TRUE(got.masked);
  EXPECT_EQ(got.opcode, 0x1);
  EXPECT_TRUE(got.payload == evaluate_request(1, expression)) << "the request differs";
}

TEST(Evaluate, ErrorRules) {
  const struct {
    const char* name;
    json reply;
    Result<json> expected;
  } cases[] = {
      {"protocol error",
       {{"error", {{"code", -32000}, {"message", "Cannot find context"}}}},
       fail("Cannot find context")},
      {"error without a message text",
       {{"error", {{"message", 5}}}, {"result", value(3)}},
       json(3)},
      {"exception with a description",
       {{"result",
         {{"exceptionDetails",
           {{"text", "Uncaught"},
            {"exception", {{"description", "Error: bad\n    at <anonymous>:1:7\n    at x"}}}}}}}},
       fail("Error: bad")},
      {"CRLF description",
       {{"result", {{"exceptionDetails", {{"exception", {{"description", "Error: a\r\nb"}}}}}}}},
       fail("Error: a")},
      {"only a text",
       {{"result", {{"exceptionDetails", {{"text", "Uncaught (in promise)"}}}}}},
       fail("Uncaught (in promise)")},
      {"nothing to say",
       {{"result", {{"exceptionDetails", json::object()}}}},
       fail("the page threw")},
      {"an error that is a text, an exception that is not an object",
       {{"error", "x"},
        {"result", {{"exceptionDetails", {{"exception", 5}, {"text", "Uncaught"}}}}}},
       fail("Uncaught")},
      {"no result at all", json::object(), json()},
      {"a value", {{"result", value({1, 2})}}, json({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate_reply(c.reply), c.expected);
  }
}

TEST(Evaluate, ControlFramesAndFragments) {
  std::vector<Peer::ClientFrame> got;
  {
    ScriptedPage sp([&](int fd) {
      Peer::read_frame(fd);
      const std::string answer =
          json{{"id", 1}, {"result", value(std::string(100000, 'v'))}}.dump();
      Peer::send(fd, Peer::frame(0x1, answer.substr(0, 10), false) +
                         Peer::frame(0x9, "are you there") +
                         Peer::frame(0x0, answer.substr(10, 50000), false) + Peer::frame(0xA, "") +
                         Peer::frame(0x0, answer.substr(50010), true));
      got.push_back(Peer::read_frame(fd));  // the pong
      Peer::read_frame(fd);
      Peer::send(fd, Peer::frame(0x8, "\x03\xe8"));
      got.push_back(Peer::read_frame(fd));  // the answer to the close
      Peer::wait_closed(fd);
    });
    auto v = evaluate(sp.page, "big");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->get_ref<const std::string&>().size(), 100000u);
    EXPECT_EQ(evaluate(sp.page, "2"), fail("the page closed the connection"));
    EXPECT_EQ(evaluate(sp.page, "3"), fail("the page closed the connection"));
  }  // the peer's thread has ended: what it received is complete
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].opcode, 0xA);
  EXPECT_TRUE(got[0].masked);
  EXPECT_EQ(got[0].payload, "are you there");
  EXPECT_EQ(got[1].opcode, 0x8);
  EXPECT_EQ(got[1].payload, "\x03\xe8");
}

TEST(Evaluate, AReplyThatNeverComesEndsAtTheReceiveLimit) {
  ScriptedPage sp(
      [&](int fd) {
        Peer::read_frame(fd);  // id 1: no answer
        Peer::read_frame(fd);  // id 2: the late answer to 1 first, then its own, split mid-frame
        const std::string both = reply(1, value("late")) + reply(2, value("fresh"));
        Peer::send(fd, both.substr(0, both.size() - 5));
        // id 3 comes only once the wait for 2's answer has ended at the limit.
        Peer::read_frame(fd);
        Peer::send(fd, both.substr(both.size() - 5));
        Peer::send(fd, reply(3, value("again")));
        Peer::wait_closed(fd);
      },
      kMaxMessage, kQuick);
  EXPECT_EQ(evaluate(sp.page, "never"), fail("Connection timed out (os error 110)"));
  // The connection is still in order: bytes of a frame cut by the limit stay buffered.
  EXPECT_EQ(evaluate(sp.page, "fresh"), fail("Connection timed out (os error 110)"));
  // The stale reply to 2 is skipped on the way to 3's.
  EXPECT_EQ(evaluate(sp.page, "again"), json("again"));
}

// Limits of a minute: only the stop token can end these waits early.
TEST(StopToken, CutsRunningAndLaterWaitsShort) {
  std::stop_source stop;
  const SocketLimits limits{800ms, 60s, 60s, 60s, stop.get_token()};
  std::atomic<int> asked{0};  // requests the peers have read: the calls wait for answers from here
  Peer silent(
      [&](int fd) {
        Peer::read_until(fd, "\r\n\r\n");
        ++asked;
        Peer::wait_closed(fd, 30000);
      },
      2);
  ScriptedPage quiet(
      [&](int fd) {
        Peer::read_frame(fd);
        ++asked;
        Peer::wait_closed(fd, 30000);
      },
      kMaxMessage, limits);
  auto http = std::async(std::launch::async, [&] { return http_get(silent.port(), "/", limits); });
  auto eval = std::async(std::launch::async, [&] { return evaluate(quiet.page, "1"); });
  ASSERT_TRUE(support::eventually([&] { return asked == 2; }, 10s));
  ASSERT_EQ(http.wait_for(0s), std::future_status::timeout) << "the call did not wait";
  ASSERT_EQ(eval.wait_for(0s), std::future_status::timeout) << "the call did not wait";
  stop.request_stop();
  // Bounded by kStoppedWait; the generous limit only keeps a hang from stalling the run.
  ASSERT_EQ(http.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(eval.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(http.get(), fail("Connection timed out (os error 110)"));
  EXPECT_EQ(eval.get(), fail("Connection timed out (os error 110)"));
  // A wait that starts after the stop is as short.
  auto later = std::async(std::launch::async, [&] { return http_get(silent.port(), "/", limits); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(later.get(), fail("Connection timed out (os error 110)"));
}

TEST(Evaluate, APageThatVanishesFailsAndStaysFailed) {
  ScriptedPage sp([&](int fd) {
    Peer::read_frame(fd);
    Peer::send(fd, Peer::frame(0x1, "{\"id\":1,", false));  // half a reply, then the socket drops
  });
  EXPECT_EQ(evaluate(sp.page, "1"), fail("the connection to the page was lost"));
  EXPECT_FALSE(page_alive(sp.page));
  EXPECT_FALSE(sp.page.socket.is_open());
}

TEST(Evaluate, OversizedReplyIsACleanError) {
  ScriptedPage sp(
      [&](int fd) {
        Peer::read_frame(fd);
        Peer::send(fd, reply(1, value(std::string(5000, 'x'))));
        Peer::wait_closed(fd);
      },
      4096);
  EXPECT_EQ(evaluate(sp.page, "big"), fail("the page sent a message larger than 4096 bytes"));
}

TEST(Evaluate, PagesKeepTheirOwnCounters) {
  const auto echo_ids = [](int fd) {
    for (;;) {
      auto f = Peer::read_frame(fd);
      if (!f.ok || f.opcode != 0x1) return;
      const auto id = json::parse(f.payload)["id"].get<std::uint64_t>();
      Peer::send(fd, reply(id, value(id)));
    }
  };
  ScriptedPage a(echo_ids), b(echo_ids);
  EXPECT_EQ(evaluate(a.page, "x"), json(1));
  EXPECT_EQ(evaluate(a.page, "x"), json(2));
  EXPECT_EQ(evaluate(b.page, "x"), json(1));
  EXPECT_EQ(evaluate(a.page, "x"), json(3));
  EXPECT_TRUE(page_alive(b.page));
  EXPECT_EQ(b.page.last_id, 2u);
}

TEST(RefreshPages, AListThatIsNotAnArrayDropsEveryPage) {
  for (const std::string body : {"{}", "null", "[{\"type\":\"page\"}]"}) {
    SCOPED_TRACE(body);
    Peer peer([&](int fd) {
      Peer::read_until(fd, "\r\n\r\n");
      Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
      Peer::wait_closed(fd);
    });
    TvConnection connection;
    connection.port = peer.port();
    connection.options.limits = kPatient;
    connection.pages.emplace("A", std::make_unique<TvPage>());
    connection.pages.emplace("B", std::make_unique<TvPage>());
    ASSERT_TRUE(refresh_pages(connection));
    EXPECT_TRUE(connection.pages.empty());
  }
  TvConnection unreachable;
  unreachable.port = closed_port();
  unreachable.pages.emplace("A", std::make_unique<TvPage>());
  EXPECT_EQ(refresh_pages(unreachable), fail("Connection refused (os error 111)"));
  EXPECT_EQ(unreachable.pages.size(), 1u) << "a failed refresh changes nothing";
}

// A DevTools endpoint on a scripted peer: /json/version names TradingView, /json/list answers
// the list the test sets, and every page socket answers each evaluate with the text "trader".
// Each connection has its own thread, since the link keeps its page sockets open.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(json list) : list_(std::move(list)) {}
  std::uint16_t port() const { return peer_.port(); }
  void set_list(json list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  // The paths of the WebSocket upgrades asked for so far, in order.
  std::vector<std::string> upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }

 private:
  void serve(int fd) {
    const std::string request = Peer::read_until(fd, "\r\n\r\n");
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    if (path == "/json/version" || path == "/json/list") {
      std::string body = R"({"User-Agent":"Mozilla/5.0 TVDesktop/2.14.0 Chrome/128"})";
      if (path == "/json/list") {
        std::lock_guard lock(mu_);
        body = list_.dump();
      }
      Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
      Peer::wait_closed(fd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(path);
    }
    Peer::answer_websocket(fd, request);
    for (;;) {
      const auto f = Peer::read_frame(fd);
      if (!f.ok || f.opcode == 0x8) return;
      if (f.opcode != 0x1) continue;
      const auto id = json::parse(f.payload)["id"].get<std::uint64_t>();
      Peer::send(fd, reply(id, value("trader")));
    }
  }

  std::mutex mu_;
  json list_;
  std::vector<std::string> upgrades_;
  Peer peer_{[this](int fd) { serve(fd); }, 32, /*concurrent=*/true};  // last: it uses the above
};

json target(const char* id, const char* type, const char* url, json socket = "") {
  json t = {{"id", id}, {"type", type}, {"url", url}};
  if (socket == "") socket = std::string("ws://127.0.0.1/devtools/page/") + id;
  if (!socket.is_discarded()) t["webSocketDebuggerUrl"] = socket;
  return t;
}
const json kNoSocket = json(json::value_t::discarded);

// /json/list also names targets that are no chart pages, and page targets that cannot be reached
// (attached elsewhere: no socket address, or one that is not text). Only page targets on a chart
// address with a text socket address are connected; the rest are passed over, alone or mixed,
// and never spoil the pages beside them.
TEST(RefreshPages, OnlyChartPagesWithASocketAddressAreConnected) {
  const json chart_a = target("A", "page", "https://www.tradingview.com/chart/a/?symbol=ES");
  const json others[] = {
      target("SW", "service_worker", "https://www.tradingview.com/chart/sw.js"),
      target("IF", "iframe", "https://www.tradingview.com/chart/embed/x"),
      target("BG", "background_page", "https://www.tradingview.com/chart/bg"),
      target("OTHER", "other", "https://www.tradingview.com/chart/o"),
      target("HOME", "page", "https://www.tradingview.com/"),
      target("NUM", "page", "https://www.tradingview.com/chart/n/", 9222),
      target("NULL", "page", "https://www.tradingview.com/chart/z/", nullptr),
      target("LIST", "page", "https://www.tradingview.com/chart/l/", json::array({"ws://x"})),
      target("MISS", "page", "https://www.tradingview.com/chart/m/", kNoSocket),
      json{{"type", "page"},
           {"url", "https://www.tradingview.com/chart/noid/"},
           {"webSocketDebuggerUrl", "ws://127.0.0.1/devtools/page/NOID"}},
      json{{"id", 5},
           {"type", "page"},
           {"url", "https://www.tradingview.com/chart/5/"},
           {"webSocketDebuggerUrl", "ws://127.0.0.1/devtools/page/5"}},
      json{{"id", "T"},
           {"type", 1},
           {"url", "https://www.tradingview.com/chart/t/"},
           {"webSocketDebuggerUrl", "ws://127.0.0.1/devtools/page/T"}},
      "not a target",
      nullptr,
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.dump());
    for (const json& list : {json::array({other, chart_a}), json::array({chart_a, other})}) {
      ScriptedEndpoint endpoint(list);
      TvConnection connection;
      connection.port = endpoint.port();
      connection.options.limits = kPatient;
      ASSERT_TRUE(refresh_pages(connection));
      EXPECT_EQ(sorted_page_ids(connection), std::vector<std::string>{"A"});
      EXPECT_EQ(endpoint.upgrades(), std::vector<std::string>{"/devtools/page/A"});
      EXPECT_EQ(connection.user, "trader");
    }
  }

  // Everything at once, through the link's connect; then a chart page loses its socket address
  // (another client attached to it): it is dropped, the other stays on its first socket.
  json all = json::array({target("B", "page", "https://www.tradingview.com/chart/b/")});
  for (const auto& other : others) all.push_back(other);
  all.push_back(chart_a);
  ScriptedEndpoint endpoint(all);
  LinkOptions options;
  options.limits = kPatient;
  auto connection = connect(endpoint.port(), options);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->version, "2.14.0");
  EXPECT_EQ(sorted_page_ids(*connection), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(endpoint.upgrades(),
            (std::vector<std::string>{"/devtools/page/A", "/devtools/page/B"}));
  all[0]["webSocketDebuggerUrl"] = nullptr;
  endpoint.set_list(all);
  ASSERT_TRUE(refresh_pages(*connection));
  EXPECT_EQ(sorted_page_ids(*connection), std::vector<std::string>{"A"});
  EXPECT_EQ(endpoint.upgrades().size(), 2u) << "no new socket for a page that stays";
}

// -------------------------------------------------------------------------------------------
// Script values

TEST(LevelsScript, ValuesAreJsonLiteralsFilledInOnePass) {
  const std::string tmpl = "f(%CHART%, %EXISTING%, %WANTED%) // 100% %OTHER%";
  const json wanted = json::array({{{"text", "a \"q\" \\ </script> \u2028 %CHART%"}}});
  const std::string script =
      fill_levels_template(tmpl, "%WANTED%", {{"%EXISTING%", "fx1"}, {"k</b>", "fx2"}}, wanted);
  EXPECT_EQ(script,
            "f(\"%WANTED%\", [[\"%EXISTING%\",\"fx1\"],[\"k\\u003c/b>\",\"fx2\"]], "
            "[{\"text\":\"a \\\"q\\\" \\\\ \\u003c/script> \\u2028 %CHART%\"}]) // 100% %OTHER%");
  // The real template has each marker exactly once.
  const std::string real = levels_script("c", {}, json::array());
  EXPECT_EQ(real.find("%CHART%"), std::string::npos);
  EXPECT_EQ(real.find("%EXISTING%"), std::string::npos);
  EXPECT_EQ(real.find("%WANTED%"), std::string::npos);
  EXPECT_NE(real.find("(\"c\", [], [])"), std::string::npos);
}

}  // namespace
}  // namespace vorna::tv
