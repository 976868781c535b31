#pragma once

#include <string>
#include <string_view>

namespace zelquin::auth {

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) as 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Compares two texts in a time that depends only on their length.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace zelquin::auth
