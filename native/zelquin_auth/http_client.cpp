/*
 * Validates the headers once here, then hands the request to the subclass's transport.
 */
#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth {

Result<HttpResponse> HttpClient::post(const HttpRequest& request) {
  if (auto problem = http::header_problem(request.headers)) return *problem;
  return perform(request);
}

}  // namespace zelquin::auth
