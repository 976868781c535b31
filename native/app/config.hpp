#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.hpp"
#include "app/permissions.hpp"
#include "base/rgba_image.hpp"

namespace zelquin::app {

inline constexpr std::string_view kProductName = "Zelquin";
inline constexpr std::string_view kVersion = "0.2.26";
inline constexpr std::string_view kIdentifier = "im.zelquin.desktop";
inline constexpr std::string_view kPackageName = "zelquin-desktop";

// The updater's settings (the only plugin with settings).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Standard base64 of the minisign public-key file whose key signs the update files.
  std::string pubkey;
  std::string install_mode;
};

// The configuration compiled into the program, built once at start-up.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  UpdaterSettings updater;
  PermissionGrant grant;
  const AssetTable* assets = nullptr;
  // The 32 x 32 window icon; none when the build had no icon.
  std::optional<RgbaImage> default_icon;
  // Developer tools are offered in development builds only.
  bool devtools = false;
};

AppConfig build_config();

// The 32 x 32 icon of the `icons` folder, as the build packed it; none when the build had none.
std::optional<RgbaImage> embedded_default_icon();

}  // namespace zelquin::app
