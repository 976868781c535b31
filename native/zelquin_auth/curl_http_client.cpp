/*
 * Adapts the libcurl session to the HttpClient interface. The factory builds a client with the
 * given time limit, and perform streams the reply into a string, returning the transfer's status
 * code as the response status.
 */
#include "http/curl_session.hpp"
#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth {
namespace {

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds time_limit)
      : session_(http::SessionOptions{{time_limit, {}}, std::nullopt, true}) {}

 protected:
  Result<HttpResponse> perform(const HttpRequest& request) override {
    HttpResponse response;
    auto status =
        session_.perform({request.url, request.headers, request.body},
                         {nullptr, [&response](std::string_view piece) { response.body.append(piece); }});
    // A transport failure is passed on as the session's error text, with no status.
    if (!status) return status.error();
    response.status = static_cast<uint16_t>(status.value());
    return response;
  }

 private:
  http::CurlSession session_;
};

}  // namespace

HttpClientFactory curl_client_factory() {
  return [](std::chrono::milliseconds time_limit) -> Result<std::shared_ptr<HttpClient>> {
    return std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>(time_limit));
  };
}

}  // namespace zelquin::auth
