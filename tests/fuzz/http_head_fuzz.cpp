// The HTTP head reader of the TradingView link (http_get and the WebSocket handshake) and the
// length reader of http_get. Input: a split (fuzz.h) and the bytes a peer answers, then it closes.
// Oracle: the state, the head and the bytes after it are the same whether the answer arrives
// whole, one byte at a time or in the chosen pieces; the head ends at the first blank line and
// within the cap; an answer refused as too long has no blank line ending within the cap; a
// length read from a head is at most the body cap and comes from a 200 answer.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "tv/http_head.h"

namespace {

using vorna::tv::HttpHeadReader;

// A small cap, so that the fuzzer reaches it with small inputs; the real one is used once, below.
constexpr std::size_t kCap = 200;

struct Outcome {
  HttpHeadReader::State state;
  std::string head, rest;
  bool operator==(const Outcome&) const = default;
};

Outcome read(const std::vector<std::string_view>& pieces, std::size_t cap) {
  HttpHeadReader reader(cap);
  auto state = HttpHeadReader::State::More;
  for (auto piece : pieces) {
    state = reader.feed(piece);
    if (state == HttpHeadReader::State::More) FUZZ_CHECK(reader.buffer().size() < cap);
  }
  state = reader.received(0);
  FUZZ_CHECK(state != HttpHeadReader::State::More);
  Outcome out{state, {}, {}};
  if (state == HttpHeadReader::State::Complete) {
    out.head = reader.head();
    out.rest = reader.rest();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorna::fuzz::Split split(vorna::fuzz::as_text(data, size));
  const std::string_view answer = split.payload;
  const Outcome whole = read(split.whole(), kCap);
  FUZZ_CHECK(read(split.pieces(), kCap) == whole);
  FUZZ_CHECK(read(split.bytes(), kCap) == whole);

  const std::size_t blank = answer.find("\r\n\r\n");
  switch (whole.state) {
    case HttpHeadReader::State::Complete:
      FUZZ_CHECK(blank != std::string_view::npos && whole.head.size() == blank + 4);
      FUZZ_CHECK(whole.head.size() <= kCap);
      FUZZ_CHECK(whole.head + whole.rest == answer);
      break;
    case HttpHeadReader::State::TooLong:
      FUZZ_CHECK(blank == std::string_view::npos || blank + 4 > kCap);
      break;
    case HttpHeadReader::State::Closed:
      FUZZ_CHECK(blank == std::string_view::npos && answer.size() < kCap);
      break;
    case HttpHeadReader::State::More:
      FUZZ_CHECK(false);
  }

  const Outcome real = read(split.pieces(), vorna::tv::kMaxHttpHead);
  if (real.state == HttpHeadReader::State::Complete) {
    if (const auto length = vorna::tv::http_body_length(real.head)) {
      FUZZ_CHECK(*length <= vorna::tv::kMaxHttpBody);
      FUZZ_CHECK(real.head.starts_with("HTTP/1.1 200") || real.head.starts_with("HTTP/1.0 200"));
    } else {
      FUZZ_CHECK(length.error().starts_with("the port answered "));
    }
  }
  return 0;
}
