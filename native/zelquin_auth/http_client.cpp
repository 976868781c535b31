#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth {

Result<HttpResponse> HttpClient::post(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (value.find_first_of("\r\n") != std::string::npos ||
        name.find_first_of("\r\n:") != std::string::npos) {
      return "invalid header value for `" + name + "`: line breaks are not allowed";
    }
  }
  return perform(request);
}

}  // namespace zelquin::auth
