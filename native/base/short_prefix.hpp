#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelquin {

// The start of `text` as an error may quote it: at most `limit` bytes, cut before a UTF-8 continuation
// byte, and "…" after it when something was cut. Errors quote what they refuse without echoing a hostile
// input whole.
std::string short_prefix(std::string_view text, std::size_t limit = 64);

}  // namespace zelquin
