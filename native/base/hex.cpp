/*
 * Turns bytes into lower-case hex, high nibble first, by indexing a digit table: byte 0xA7 gives
 * "a7".
 */
#include "base/hex.hpp"

namespace zelquin {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace zelquin
