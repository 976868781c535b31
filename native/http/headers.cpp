#include "http/headers.hpp"

#include <string_view>

namespace zelquin::http {

std::optional<std::string> header_problem(const Headers& headers) {
  // NUL too: a C-string transport would silently cut the value there.
  constexpr std::string_view kRefused("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(kRefused) != std::string::npos ||
        name.find_first_of(kRefused) != std::string::npos || name.find(':') != std::string::npos) {
      return "invalid header value for `" + name + "`: CR, LF and NUL are not allowed";
    }
  }
  return std::nullopt;
}

}  // namespace zelquin::http
