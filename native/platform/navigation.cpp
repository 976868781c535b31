/*
 * Decides what the main window does with a URI from its scheme. The page's own scheme or
 * "about:blank" loads, web and mail addresses go to the system, and a blob wrapping the page's
 * scheme is downloaded. Anything else is refused, including a URI without a valid scheme.
 */
#include "platform/navigation.hpp"

#include <algorithm>
#include <cctype>

namespace zelquin::platform {

namespace {

// The scheme in lower case, or "" when the URI has none.
std::string scheme_of(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = uri.substr(0, colon);
  const bool valid =
      std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
      });
  if (!valid) return "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

NavigationVerdict navigation_verdict(const std::string& uri, const std::string& page_scheme) {
  const std::string scheme = scheme_of(uri);
  if (scheme.empty()) return NavigationVerdict::refuse;
  if (scheme == page_scheme || uri == "about:blank") return NavigationVerdict::allow;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return NavigationVerdict::open_outside;
  if (scheme == "blob" && scheme_of(uri.substr(5)) == page_scheme && !page_scheme.empty())
    return NavigationVerdict::download;
  return NavigationVerdict::refuse;
}

}  // namespace zelquin::platform
