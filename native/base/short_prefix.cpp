/*
 * Cuts text to a byte limit, backing off over continuation bytes so that no UTF-8 sequence is
 * split, and marks the cut.
 */
#include "base/short_prefix.hpp"

namespace zelquin {

std::string short_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace zelquin
