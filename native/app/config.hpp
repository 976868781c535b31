#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.hpp"
#include "app/permissions.hpp"
#include "app/updater.hpp"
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
  // Certificate authorities trusted for the endpoints and downloads instead of the system store; none
  // in a release build (tests serve HTTPS with their own authority).
  std::optional<std::filesystem::path> ca_file;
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

// What the update check needs of the configuration and of this build: endpoints, key, the running
// version, and the URL variables and platform keys of this operating system and architecture.
UpdaterConfig updater_config(const AppConfig& config);

// The 32 x 32 icon of the `icons` folder, as the build packed it; none when the build had none.
std::optional<RgbaImage> embedded_default_icon();

}  // namespace zelquin::app
