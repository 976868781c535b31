#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zelquin {

// Why a text is not canonical base64, with where it went wrong; callers word it as they need.
struct Base64Error {
  enum class Kind {
    invalid_symbol,       // `symbol` at `offset` is outside the alphabet, or padding where none may be
    invalid_length,       // one symbol too many for whole quads; `length` symbols were read
    invalid_padding,      // the padding does not fill the last quad
    invalid_last_symbol,  // `symbol` at `offset` ends the text with unused bits set
  };
  Kind kind = Kind::invalid_symbol;
  std::size_t offset = 0;
  unsigned char symbol = 0;
  std::size_t length = 0;
};

// Standard base64 (RFC 4648 section 4), always padded with "=".
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Strict decoding: canonical padding, nothing outside the alphabet (white space included), zero unused
// bits in the last symbol.
Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

}  // namespace zelquin
