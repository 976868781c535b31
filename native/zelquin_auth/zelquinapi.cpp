/*
 * Posts a JSON body to the API for a signed-in device. zelquin_api_post resolves the base address
 * with call_base and turns away a blank token or any path whose joined URL changes the base's
 * scheme or authority. It then sends the compact body with the token and optional X-Device-ID
 * headers, returning the reply as OrderedJson or an error text that starts with "api: ".
 */
#include "zelquin_auth/zelquinapi.hpp"

#include <optional>

#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {
namespace {

constexpr std::string_view kApiPrefix = "api: ";

// "scheme://authority", or none for a text without a scheme separator.
std::optional<std::string_view> origin_of(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  return url.substr(0, url.find_first_of("/?#", separator + 3));
}

}  // namespace

Headers authenticated_headers(const std::string& token, const std::string& device_id) {
  Headers headers{{"token", token}};
  if (!device_id.empty()) headers.emplace_back("X-Device-ID", device_id);
  return headers;
}

// Two texts without "://" both give none and so count as equal.
bool stays_on_base(std::string_view base, std::string_view url) { return origin_of(base) == origin_of(url); }

CommandResult zelquin_api_post(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                               const std::string& token, const std::string& path, const Json& body) {
  const std::string base = call_base(state, apiBaseUrl);
  const std::string device_id = state.device_id();
  if (trim(token).empty()) return std::string("api: not signed in with a Zelquin token");
  const std::string url = base + path;
  if (!stays_on_base(base, url))
    return std::string("api: path leaves the base address (another host or scheme)");
  // Json keeps object keys in ascending byte order at every depth, so the page's body is re-written so.
  auto data = post_json(state.services, url, authenticated_headers(token, device_id), to_compact(body),
                        "request failed");
  if (!data) return data.error().text(kApiPrefix);
  return OrderedJson(data.value());
}

}  // namespace zelquin::auth
