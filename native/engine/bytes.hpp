/*
 * Byte-buffer aliases and helpers that convert text to and from bytes and write or read
 * little-endian 32-bit integers.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelquin::engine {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string_view as_text(BytesView bytes) {
  // Views the same memory without copying, so the bytes must outlive the view.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Little-endian unsigned 32-bit integers, as the state file and the byte-string list write them.
inline void append_u32_le(Bytes& out, std::uint32_t value) {
  // Lowest byte first: 0x01020304 appends 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline std::uint32_t read_u32_le(BytesView bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Builds the value from the highest byte down with no bounds check, so the caller must ensure
  // offset plus 4 fits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace zelquin::engine
