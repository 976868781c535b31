/*
 * Checks the identity and updater settings that build_config produces, and that the asset table
 * built into the program holds exactly the files of the web build folder named by ZELQUIN_DIST.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/minisign.hpp"

namespace zelquin::app {
namespace {

TEST(Config, IdentityAndUpdater) {
  const auto config = build_config();
  EXPECT_EQ(config.product_name, "Zelquin");
  EXPECT_EQ(config.version, "0.2.26");
  EXPECT_EQ(config.identifier, "im.zelquin.desktop");
  EXPECT_EQ(config.package_name, "zelquin-desktop");
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_EQ(config.updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_EQ(config.updater.endpoints[0].substr(config.updater.endpoints[0].size() - 16), "/app/latest.json");
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  EXPECT_EQ(config.updater.install_mode, "passive");
  EXPECT_TRUE(parse_minisign_public_key(config.updater.pubkey));
  EXPECT_FALSE(config.updater.ca_file);
  // Platform keys are tried in this order by the update check, the bundle-specific key before the
  // plain one.
  EXPECT_EQ(updater_config(config).platform_keys,
            (std::vector<std::string>{"linux-x86_64-bin", "linux-x86_64"}));
  ASSERT_TRUE(config.default_icon.has_value());
  EXPECT_EQ(config.default_icon->pixels.size(), 4096u);
}

// Whatever the web build held when this program was built is in the table, byte for byte.
TEST(Config, EmbeddedTableMatchesTheWebBuild) {
  namespace fs = std::filesystem;
  const auto& table = *build_config().assets;
  const fs::path dist = ZELQUIN_DIST;
  size_t files = 0;
  // When the build folder is absent, files stays 0, and the table must then be empty.
  if (fs::is_directory(dist)) {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      // Keys are the path relative to the folder in forward-slash form with a leading slash, e.g.
      // assets/app.css becomes /assets/app.css.
      const auto key = "/" + fs::relative(entry.path(), dist).generic_string();
      EXPECT_EQ(table.decode(key), bytes.str()) << key;
    }
  }
  // Equal counts, together with every file decoding to its own bytes, rule out extra keys in the
  // table.
  EXPECT_EQ(table.keys().size(), files);
}

}  // namespace
}  // namespace zelquin::app
