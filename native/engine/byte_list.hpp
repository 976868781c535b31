#pragma once

#include <span>

#include "engine/bytes.hpp"

namespace zelquin::engine {

// The byte-string list: a u32 LE count, then per item a u32 LE length and the bytes. Used for the public
// credential blob, the members list and staged changes.
Bytes encode_byte_list(std::span<const Bytes> items);

}  // namespace zelquin::engine
