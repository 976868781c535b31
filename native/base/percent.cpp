/*
 * Decodes percent escapes in one pass and copies every other character unchanged; a "%" is
 * consumed together with its two digits only when both are hex.
 */
#include "base/percent.hpp"

#include "base/hex.hpp"

namespace zelquin {

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (plus_is_blank && text[i] == '+') {
      bytes.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // For example "%2f" gives 2*16+15 = 47, a "/"; skipping two more keeps the digits from being
      // copied as well.
      bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

}  // namespace zelquin
