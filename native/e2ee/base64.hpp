#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/bytes.hpp"

namespace zelquin::e2ee {

// Standard base64 (RFC 4648 section 4), always padded with "=".
std::string encode_base64(engine::BytesView bytes);

// Strict decoding: canonical padding, nothing outside the alphabet (white space included), zero unused
// bits in the last symbol. The error is the decoder's description, e.g. "Invalid padding".
Result<engine::Bytes, std::string> decode_base64(std::string_view text);

// Decodes one command argument; the error names it: "e2ee: bad base64 in {key}: {error}".
Result<engine::Bytes, std::string> decode_argument(std::string_view key, std::string_view text);

}  // namespace zelquin::e2ee
