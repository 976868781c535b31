/*
 * Turns hex text into bytes for test fixtures. It reads two characters per byte, high nibble
 * first.
 */
#pragma once
// Hex fixtures for the tests.

#include <string_view>

#include "mls/secure_bytes.hpp"

namespace mls::testing {

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    // A character outside 0-9 and a-f is treated as an uppercase A-F digit.
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  Bytes out;
  // The bound i + 1 < size skips a trailing odd character.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline Bytes bytes_of(BytesView view) { return Bytes(view.begin(), view.end()); }

}  // namespace mls::testing
