#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth {

Result<HttpResponse> HttpClient::post(const HttpRequest& request) {
  // NUL too: a C-string transport would silently cut the value there.
  constexpr std::string_view kRefused("\r\n\0", 3);
  for (const auto& [name, value] : request.headers) {
    if (value.find_first_of(kRefused) != std::string::npos ||
        name.find_first_of(kRefused) != std::string::npos || name.find(':') != std::string::npos) {
      return "invalid header value for `" + name + "`: CR, LF and NUL are not allowed";
    }
  }
  return perform(request);
}

}  // namespace zelquin::auth
