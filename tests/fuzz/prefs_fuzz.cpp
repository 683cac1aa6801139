// The reader of desktop.json. Oracle: accepted text writes back as a file that reads back equal
// and writes back byte for byte the same; the `prefs` argument reader agrees with it; refused
// text gets an error text.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "shell/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::shell;
  const std::string_view text = vorna::fuzz::as_text(data, size);

  if (const auto saved = parse_saved(text)) {
    const std::string file = serialize(*saved);
    const auto again = parse_saved(file);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *saved);
    FUZZ_CHECK(serialize(*again) == file);
  } else {
    FUZZ_CHECK(!saved.error().empty());
  }

  if (const auto prefs = parse_prefs(text)) {
    Saved holder;
    holder.prefs = *prefs;
    const auto again = parse_saved(serialize(holder));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->prefs == *prefs);
  } else {
    FUZZ_CHECK(!prefs.error().empty());
  }
  return 0;
}
