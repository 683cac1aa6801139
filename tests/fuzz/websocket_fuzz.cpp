// The WebSocket frame reader. Input: a split (fuzz.h) and the bytes a server sends. Oracle: the
// messages and the error are the same whether the bytes arrive whole, one at a time or in the
// chosen pieces; no message is larger than the cap; the hint of wanted bytes is never zero while
// a frame is incomplete.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "tv/websocket.h"

namespace {

using vorna::tv::FrameParser;
using vorna::tv::WsMessage;

// A small cap, so that the fuzzer reaches it with small inputs.
constexpr std::size_t kCap = 300;

struct Outcome {
  std::vector<std::pair<WsMessage::Kind, std::string>> messages;
  std::string error;  // empty: no error
  bool operator==(const Outcome&) const = default;
};

Outcome read(const std::vector<std::string_view>& pieces) {
  FrameParser parser(kCap);
  Outcome out;
  for (auto piece : pieces) {
    parser.feed(piece);
    for (;;) {
      auto next = parser.next();
      if (!next) {
        out.error = next.error();
        FUZZ_CHECK(!out.error.empty());
        return out;
      }
      if (!*next) {
        FUZZ_CHECK(parser.wanted() > 0);
        break;
      }
      FUZZ_CHECK((*next)->payload.size() <= kCap);
      out.messages.emplace_back((*next)->kind, std::move((*next)->payload));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorna::fuzz::Split split(vorna::fuzz::as_text(data, size));
  const Outcome whole = read(split.whole());
  const Outcome pieces = read(split.pieces());
  const Outcome bytes = read(split.bytes());
  FUZZ_CHECK(pieces == whole);
  FUZZ_CHECK(bytes == whole);
  return 0;
}
