#pragma once

#include <string_view>

#include "mls/codec/bytes.hpp"

namespace mls {

// Bytes from hex text that a test writes out, so known to be well formed.
inline Bytes hex(std::string_view text) { return from_hex(text).value(); }

}  // namespace mls
