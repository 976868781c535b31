#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "zelquin_auth/result.hpp"

// The small HTTP interface the sign-in calls send through. The libcurl client is the real one; tests
// inject their own transport through `HttpClientFactory`.
namespace zelquin::auth {

using Headers = http::Headers;

struct HttpRequest {
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
};

struct HttpResponse {
  uint16_t status = 0;
  std::string body;  // raw bytes as received
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one POST and reads the whole reply. A header value holding CR or LF is refused here, before
  // any transport sees it, so no caller's text can add headers or split the request. The error is the
  // client's description (the callers add their "transport: " prefix).
  Result<HttpResponse> post(const HttpRequest& request);

 protected:
  virtual Result<HttpResponse> perform(const HttpRequest& request) = 0;
};

// Builds a client whose whole request (connect, send, read) is bounded by `time_limit`.
using HttpClientFactory =
    std::function<Result<std::shared_ptr<HttpClient>>(std::chrono::milliseconds time_limit)>;

// The libcurl client (native/http): proxies from the environment, the system certificate store, only http
// and https, no scheme guessing, no redirects followed. Connections are kept and reused by the one client.
HttpClientFactory curl_client_factory();

}  // namespace zelquin::auth
