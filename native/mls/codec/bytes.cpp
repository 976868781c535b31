/*
 * Byte helpers built on OpenSSL: wiping memory, comparing in constant time, and decoding hex two
 * characters per byte.
 */
#include "mls/codec/bytes.hpp"

#include <openssl/crypto.h>

namespace mls {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views compare equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error{"hex string has an odd length"};
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = zelquin::hex_digit_value(hex[2 * i]);
    int low = zelquin::hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return Error{"hex string has a non-hex character"};
    // Each pair of digits makes one byte, the first digit as the high four bits.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace mls
