// What the fuzz targets share: the oracle's check (a broken property aborts, which libFuzzer
// reports as a crash with the input that did it) and the split of an input into pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// Aborts with the property that failed and where.
#define FUZZ_CHECK(cond)                                                                       \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "fuzz: property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace vorna::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input whose first byte says how many of the following bytes are piece sizes (at most 7,
// each 1..256); the rest is the payload. The pieces cycle over the payload, so the same payload
// is read in different splits as the fuzzer mutates the leading bytes.
struct Split {
  std::vector<std::size_t> sizes;
  std::string_view payload;

  explicit Split(std::string_view input) {
    std::size_t count = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 8;
    if (!input.empty()) input.remove_prefix(1);
    for (; count > 0 && !input.empty(); --count) {
      sizes.push_back(static_cast<std::size_t>(static_cast<unsigned char>(input[0])) + 1);
      input.remove_prefix(1);
    }
    if (sizes.empty()) sizes.push_back(input.size() ? input.size() : 1);
    payload = input;
  }

  // The payload in the chosen pieces.
  std::vector<std::string_view> pieces() const { return cut(sizes); }
  // The payload whole, and one byte at a time.
  std::vector<std::string_view> whole() const { return cut({payload.size() ? payload.size() : 1}); }
  std::vector<std::string_view> bytes() const { return cut({1}); }

 private:
  std::vector<std::string_view> cut(const std::vector<std::size_t>& by) const {
    std::vector<std::string_view> out;
    std::string_view rest = payload;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t n = std::min(by[i % by.size()], rest.size());
      out.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return out;
  }
};

}  // namespace vorna::fuzz
