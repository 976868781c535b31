/*
 * Serves the embedded web application from Brotli-compressed assets. serve_asset turns a request
 * URI into a path with request_path, then tries each key from candidate_keys in order. It decodes
 * the first key the AssetTable holds and sets its type with content_type_for. AssetTable keeps
 * only compressed views and decodes each lookup into a new string, so no decoded state is shared
 * between calls. utf8_lossy keeps the decoded path valid UTF-8 before it reaches keys, headers or
 * the error text.
 */
#include "app/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

#include "app/content_type.hpp"
#include "base/percent.hpp"

namespace zelquin::app {

std::optional<std::string> AssetTable::decode(std::string_view key) const {
  const auto found = compressed_.find(key);
  if (found == compressed_.end()) return std::nullopt;
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  size_t available_in = found->second.size();
  auto next_in = reinterpret_cast<const uint8_t*>(found->second.data());
  // Output is drained in 64 KiB pieces. Each round offers the whole chunk and appends only what
  // the decoder wrote, so an asset of any size decodes without its length being known first.
  char chunk[1 << 16];
  for (;;) {
    size_t available_out = sizeof chunk;
    auto next_out = reinterpret_cast<uint8_t*>(chunk);
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    out.append(chunk, sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // NEEDS_MORE_OUTPUT means the chunk filled up, so looping hands over a fresh one. All
    // compressed bytes were given at once, so NEEDS_MORE_INPUT falls to the failure return.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // corrupt or truncated
  }
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, bytes] : compressed_) keys.push_back(key);
  return keys;
}

namespace {

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal invalid prefix).
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    // Some lead bytes narrow the second byte's range. E0 needs A0..BF (no overlong forms) and ED
    // needs 80..9F (no surrogates). F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const bool ok = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Advancing by valid rather than length lets the byte that broke a sequence be read again as a
    // new lead. For example, E2 82 41 yields one U+FFFD for E2 82 and then "A".
    i += valid;
  }
  return out;
}

}  // namespace

std::string request_path(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return {};
  auto path = uri.substr(kAppOrigin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return utf8_lossy(percent_decode(path));
}

std::vector<std::string> candidate_keys(std::string_view path) {
  // The path is expected to start with "/". For example, "/docs" gives "/docs", "/docs.html",
  // "/docs/index.html", "/index.html", and an empty path gives "/index.html" twice.
  const std::string name = path.empty() ? "index.html" : std::string(path.substr(1));
  return {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
}

AssetResponse serve_asset(const AssetTable& table, std::string_view uri) {
  const auto path = request_path(uri);
  for (const auto& key : candidate_keys(path)) {
    if (!table.contains(key)) continue;
    auto bytes = table.decode(key);
    // A key that exists but fails to decode ends the search instead of falling back to later
    // candidates.
    if (!bytes) break;
    AssetResponse response;
    // The type is chosen from the request path, not the matched key. So "/docs" answered from
    // "/docs.html" is typed by its bytes, or falls to "text/html".
    response.headers = {{"Content-Type", content_type_for(path, *bytes)},
                        {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
    response.body = std::move(*bytes);
    return response;
  }
  return AssetResponse{500, {{"Content-Type", "text/plain"}}, "asset not found: " + path};
}

}  // namespace zelquin::app
