#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelquin::app {

// The fixed origin the page is served from. Every page storage belongs to it, so it never changes
// between versions.
inline constexpr std::string_view kAppScheme = "zelquin";
inline constexpr std::string_view kAppOrigin = "zelquin://localhost";

// The built web application: absolute path inside it -> its bytes, Brotli-compressed. Each lookup decodes
// into a new buffer; nothing decoded is kept.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::map<std::string, std::string_view, std::less<>> compressed)
      : compressed_(std::move(compressed)) {}

  bool contains(std::string_view key) const { return compressed_.find(key) != compressed_.end(); }
  std::optional<std::string> decode(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::string_view, std::less<>> compressed_;
};

// The table compiled into this program from the web application's build output.
const AssetTable& embedded_assets();

// The request path as the asset lookup and the content type see it: cut at "?" or "#", without the origin,
// without one trailing "/", percent-decoded (invalid UTF-8 becomes U+FFFD). Empty for another origin.
std::string request_path(std::string_view uri);

// The asset keys tried for a request path, in order; the start document is always the last.
std::vector<std::string> candidate_keys(std::string_view path);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request of the page to the application origin (any method: HEAD is answered like GET).
AssetResponse serve_asset(const AssetTable& table, std::string_view uri);

}  // namespace zelquin::app
