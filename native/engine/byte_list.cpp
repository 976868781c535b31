/*
 * Serialises a list of byte strings as a little-endian count, then each item's length and bytes.
 */
#include "engine/byte_list.hpp"

namespace zelquin::engine {

Bytes encode_byte_list(std::span<const Bytes> items) {
  // Exact output size: a 4-byte count plus a 4-byte length per item.
  std::size_t total = 4;
  for (const auto& item : items) total += 4 + item.size();
  Bytes out;
  out.reserve(total);
  append_u32_le(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    append_u32_le(out, static_cast<std::uint32_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

}  // namespace zelquin::engine
