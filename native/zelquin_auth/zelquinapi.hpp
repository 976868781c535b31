#pragma once

#include <string>
#include <string_view>

#include "zelquin_auth/config.hpp"
#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth {

// "token" as given, then "X-Device-ID" when the device id is not empty.
Headers authenticated_headers(const std::string& token, const std::string& device_id);

// True when `url` keeps the scheme and authority (user, host, port) of `base`: a path glued to the base
// may not move the request elsewhere (e.g. "@other.host/", ".other.host/", ":8443/").
bool stays_on_base(std::string_view base, std::string_view url);

}  // namespace zelquin::auth
