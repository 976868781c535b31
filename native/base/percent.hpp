#pragma once

#include <string>
#include <string_view>

namespace zelquin {

// Undoes "%XX" escapes (hex digits of either case); a "%" without two hex digits stays as it is. With
// `plus_is_blank` (form encoding) a "+" becomes a blank. The result is bytes, not checked for UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_blank = false);

}  // namespace zelquin
