#pragma once

#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "engine/bytes.hpp"

namespace zelquin::e2ee {

// Strict decoding (see zelquin::decode_base64); the error is the decoder's description as the commands
// report it, e.g. "Invalid padding".
Result<engine::Bytes, std::string> decode_base64(std::string_view text);

// Decodes one command argument; the error names it: "e2ee: bad base64 in {key}: {error}".
Result<engine::Bytes, std::string> decode_argument(std::string_view key, std::string_view text);

}  // namespace zelquin::e2ee
