// The single-instance hand-over reader. Input: a message as a second start would send it; also
// cut at NUL bytes into arguments (the last piece the working directory) for the encoder. Oracle:
// an accepted message encodes to one that reads back the same; any arguments encode to a message
// that is accepted, equal when they were UTF-8 and otherwise UTF-8 with as many arguments; a
// refused message gets an error text.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "desktop/linux/single_instance.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::desktop;
  const std::string_view text = vorna::fuzz::as_text(data, size);

  if (const auto read = decode_hand_over(text)) {
    const auto again = decode_hand_over(encode_hand_over(*read));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *read);
  } else {
    FUZZ_CHECK(!read.error().empty());
  }

  HandOver made;
  std::string_view rest = text;
  while (true) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    made.args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  made.cwd = std::string(rest);
  const auto back = decode_hand_over(encode_hand_over(made));
  FUZZ_CHECK(back.has_value());
  bool utf8 = vorna::text::is_utf8(made.cwd);
  for (const auto& a : made.args) utf8 = utf8 && vorna::text::is_utf8(a);
  if (utf8) FUZZ_CHECK(*back == made);
  FUZZ_CHECK(back->args.size() == made.args.size());
  FUZZ_CHECK(vorna::text::is_utf8(back->cwd));
  for (const auto& a : back->args) FUZZ_CHECK(vorna::text::is_utf8(a));
  return 0;
}
