/*
 * Tests the data-folder lookups with fake environments, so no real variable is read or changed. It
 * also checks the UTF-8 validator on valid, overlong, surrogate, truncated, too-large and
 * stray-byte input.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/tests/fake_env.hpp"

namespace zelquin::platform {
namespace {

using testing::fake_env;

TEST(PathsTest, AppLocalDataFollowsXdgRules) {
  EXPECT_EQ(app_local_data_dir(fake_env({{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}})),
            std::filesystem::path("/xdg/im.zelquin.desktop"));
  // A relative XDG_DATA_HOME is ignored.
  EXPECT_EQ(app_local_data_dir(fake_env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}})),
            std::filesystem::path("/home/u/.local/share/im.zelquin.desktop"));
  // With neither variable set, there is no folder to name.
  EXPECT_EQ(app_local_data_dir(fake_env({})), std::nullopt);
}

// Every case has HOME set to /home/u, so the expected folders show spaces, tabs and newlines being
// trimmed from the name.
TEST(PathsTest, ProfileFolderFromTrimmedName) {
  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  work ", "/home/u/.local/share/im.zelquin.desktop/profile-work"},
      {"\tsecond\n", "/home/u/.local/share/im.zelquin.desktop/profile-second"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string("bad\xff"), std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars{{"HOME", "/home/u"}};
    // Unset differs from empty: the nullopt case leaves the variable out of the map entirely.
    if (c.profile) vars["ZELQUIN_PROFILE"] = *c.profile;
    const auto got = profile_data_dir(fake_env(vars));
    if (c.expected) {
      EXPECT_EQ(got, std::filesystem::path(*c.expected)) << c.profile.value_or("<unset>");
    } else {
      EXPECT_EQ(got, std::nullopt) << c.profile.value_or("<unset>");
    }
  }
}

TEST(PathsTest, DataDirFallsBackToAppFolder) {
  // Without ZELQUIN_PROFILE, the application folder itself is returned.
  EXPECT_EQ(data_dir(fake_env({{"HOME", "/h"}})), std::filesystem::path("/h/.local/share/im.zelquin.desktop"));
  EXPECT_EQ(data_dir(fake_env({{"HOME", "/h"}, {"ZELQUIN_PROFILE", "x"}})),
            std::filesystem::path("/h/.local/share/im.zelquin.desktop/profile-x"));
}

TEST(PathsTest, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"\xe4\xb8\xad\xe6\x96\x87", true},      // 中文
      {"\xf0\x9f\x94\x92", true},              // U+1F512
      {"\xc0\xaf", false},                     // overlong '/'
      {"\xed\xa0\x80", false},                 // surrogate
      {"\xe4\xb8", false},                     // truncated
      {"\xf4\x90\x80\x80", false},             // above U+10FFFF
      {"\x80", false},                         // stray continuation
  };
  // The overlong case traces as follows: lead 0xC0 means one continuation byte and gives code
  // 0x2F, which is below the two-byte minimum of 0x80.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

}  // namespace
}  // namespace zelquin::platform
