// The layout of a bundle blob, shared by the packer that writes it and the table that reads it.
// All integers are little-endian; offsets count from the first byte of the blob.
//
//   header    16 bytes: magic (8), entry count (u32), reserved (u32, zero)
//   records   one 32-byte record per entry, sorted by key
//   keys      the key bytes of every entry, back to back
//   digests   per entry: its script digests, then its style digests, 32 bytes each (SHA-256)
//   data      per entry: its Brotli stream
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorna::bundle::format {

static_assert(std::endian::native == std::endian::little, "the blob is read in place");

inline constexpr std::string_view kMagic{"VRNBNDL\x01", 8};
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRecordSize = 32;
inline constexpr std::size_t kDigestSize = 32;
// No file of the bundle may be larger: a damaged size field must not ask for gigabytes.
inline constexpr std::uint32_t kMaxOriginalSize = 1u << 30;

// Byte offsets inside the header.
inline constexpr std::size_t kCountAt = 8;

// Byte offsets inside a record.
inline constexpr std::size_t kKeyOffsetAt = 0;
inline constexpr std::size_t kKeySizeAt = 4;
inline constexpr std::size_t kDataOffsetAt = 8;
inline constexpr std::size_t kDataSizeAt = 12;
inline constexpr std::size_t kOriginalSizeAt = 16;
inline constexpr std::size_t kDigestOffsetAt = 20;
inline constexpr std::size_t kScriptCountAt = 24;  // u16
inline constexpr std::size_t kStyleCountAt = 26;   // u16
inline constexpr std::size_t kFlagsAt = 28;
inline constexpr std::uint32_t kFlagStored = 1;  // the stream is uncompressed meta-blocks

inline std::uint32_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint16_t load16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void store16(char* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace vorna::bundle::format
