/*
 * Wraps OpenSSL for the three primitives the sign-in code needs: an MD5 hex digest, a raw
 * HMAC-SHA256, and a comparison that first checks the lengths and then compares in constant time.
 */
#include "zelquin_auth/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zelquin_auth/text.hpp"

namespace zelquin::auth {

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Texts of different lengths return false at once; only texts of equal length reach
  // CRYPTO_memcmp.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelquin::auth
