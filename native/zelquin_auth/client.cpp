/*
 * Makes signed POSTs to the dapp API. create yields a client only when the trimmed secret and base
 * URL are non-empty and an HTTP client can be made; an empty dapp id is accepted. signed_post
 * sends a JSON body with time, operation id and signature headers, then unwraps the reply's
 * envelope. Transport failures, unparseable replies and a nonzero errCode each become a DappError,
 * whose text starts with "zelquindapp: ".
 */
#include "zelquin_auth/client.hpp"

#include "zelquin_auth/digest.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {

std::string DappError::text() const {
  switch (kind) {
    case Kind::Transport:
      return "zelquindapp: transport: " + message;
    case Kind::BadResponse:
      return "zelquindapp: bad response (" + std::to_string(status) + "): " + message;
    case Kind::Other:
      break;
  }
  return "zelquindapp: " + message;
}

std::optional<DappClient> DappClient::create(std::string_view api_base_url, std::string_view dapp_id,
                                             std::string_view dapp_secret, const Services& services) {
  DappClient client;
  client.base_url_ = normalize_base(api_base_url);
  client.dapp_secret_ = std::string(trim(dapp_secret));
  if (client.dapp_secret_.empty() || client.base_url_.empty()) return std::nullopt;
  auto http_client = services.http_client(services.time_limit);
  if (!http_client) return std::nullopt;
  client.http_client_ = std::move(http_client.value());
  client.dapp_id_ = std::string(trim(dapp_id));
  client.clock_ = services.clock;
  return client;
}

// The signature is the MD5 of dapp id, secret, request time and body, joined in that order. The
// server can only match it if the body is the exact compact text that is sent, so signed_post
// signs and sends the same string.
std::string DappClient::sign(std::string_view request_time, std::string_view body) const {
  return md5_hex(dapp_id_ + dapp_secret_ + std::string(request_time) + std::string(body));
}

Result<Json, DappError> DappClient::signed_post(const std::string& path, const Json& body) const {
  const std::string body_text = to_compact(body);
  const auto now = clock_();  // one reading for both the request time and the operation id
  const std::string request_time = std::to_string(unix_seconds(now));
  HttpRequest request{base_url_ + path,
                      {{"Content-Type", "application/json"},
                       {"operationID", operation_id(now)},
                       {"dapp_id", dapp_id_},
                       {"request_time", request_time},
                       {"sign", sign(request_time, body_text)}},
                      body_text};
  auto response = http_client_->post(request);
  if (!response) return DappError{DappError::Kind::Transport, 0, response.error()};
  const std::string text = utf8_lossy(response.value().body);
  auto envelope = read_envelope(text);
  // An unparseable reply keeps its HTTP status and at most its first 512 characters for the error
  // text.
  if (!envelope) {
    return DappError{DappError::Kind::BadResponse, response.value().status,
                     std::string(first_chars(text, 512))};
  }
  // Status 0 here because text() prints no status for Kind::Other.
  if (envelope.value().errCode != 0) {
    return DappError{DappError::Kind::Other, 0, failure_message(envelope.value(), "request failed")};
  }
  return std::move(envelope.value().data);
}

}  // namespace zelquin::auth
