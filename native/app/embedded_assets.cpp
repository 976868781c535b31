// The asset table and window icon that the build packed into the program (see tools/asset_pack.cpp).

#include <cstdint>

#include "app/asset_table.hpp"
#include "app/config.hpp"

extern "C" {
// Each key and data field carries its own byte count, so neither needs a terminating zero.
struct ZelquinPackedAsset {
  const char* key;
  uint64_t key_size;
  const char* data;
  uint64_t size;
};
extern const ZelquinPackedAsset zelquin_packed_assets[];
extern const uint64_t zelquin_packed_asset_count;
extern const char zelquin_default_icon_rgba[];
extern const uint64_t zelquin_default_icon_size;
}

namespace zelquin::app {

const AssetTable& embedded_assets() {
  // Built once on the first call as a function-local static. The string_views point into the
  // packed arrays, which live for the whole program, so the table copies no asset bytes.
  static const AssetTable table = [] {
    std::map<std::string, std::string_view, std::less<>> compressed;
    for (uint64_t i = 0; i < zelquin_packed_asset_count; ++i) {
      const auto& asset = zelquin_packed_assets[i];
      // emplace keeps the first entry when a key repeats.
      compressed.emplace(std::string(asset.key, asset.key_size), std::string_view(asset.data, asset.size));
    }
    return AssetTable(std::move(compressed));
  }();
  return table;
}

std::optional<RgbaImage> embedded_default_icon() {
  // Exactly 4096 bytes (32 x 32 pixels, 4 bytes each) are required. Any other size, zero included,
  // means no icon.
  if (zelquin_default_icon_size != 32u * 32u * 4u) return std::nullopt;
  const auto* pixels = reinterpret_cast<const uint8_t*>(zelquin_default_icon_rgba);
  return RgbaImage{32, 32, std::vector<uint8_t>(pixels, pixels + zelquin_default_icon_size)};
}

}  // namespace zelquin::app
