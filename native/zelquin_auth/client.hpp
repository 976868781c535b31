#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelquin_auth/request.hpp"

// The signed dapp client: one HTTP client for the whole process, every request signed with the dapp
// secret.
namespace zelquin::auth {

struct DappError {
  enum class Kind { Transport, BadResponse, Other };
  Kind kind = Kind::Other;
  uint16_t status = 0;  // BadResponse only
  std::string message;  // the transport's description, the first 512 characters of the body, or a message

  std::string text() const;
};

class DappClient {
 public:
  // None when the trimmed secret or the trimmed base is empty, or the HTTP client cannot be built.
  static std::optional<DappClient> create(std::string_view api_base_url, std::string_view dapp_id,
                                          std::string_view dapp_secret, const Services& services);

  // MD5 of dapp id, secret, request time and body, concatenated, in lower-case hexadecimal.
  std::string sign(std::string_view request_time, std::string_view body) const;

  // POSTs the object (keys in ascending byte order) signed, and answers the reply's data (null when
  // absent).
  Result<Json, DappError> signed_post(const std::string& path, const Json& body) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& dapp_id() const { return dapp_id_; }

 private:
  std::string base_url_;
  std::string dapp_id_;
  std::string dapp_secret_;
  std::shared_ptr<HttpClient> http_client_;
  Clock clock_;
};

}  // namespace zelquin::auth
