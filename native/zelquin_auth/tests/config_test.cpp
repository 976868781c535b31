/*
 * Checks how AuthConfig is built from environment values through FakeHttp::config. It covers the
 * built-in defaults, the exact spellings that enable dev mode, and when a dapp client exists. It
 * also covers which fields zelquin_auth_info exposes, how resolve_api_base chooses between its
 * argument and the configured base, and how a device id is stored and then sent.
 */
#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/settings.hpp"

namespace zelquin::auth {
namespace {

using testing::FakeHttp;

TEST(AuthConfig, DefaultsComeFromTheBuiltInDomainAndTextsAreKeptAsGiven) {
  FakeHttp fake;
  // The IM API URL keeps its surrounding blanks, while a dapp id that is not valid UTF-8 is
  // treated as unset.
  auto config = fake.config({{"ZELQUIN_IM_API_URL", " http://im/ "}, {"ZELQUIN_DAPP_ID", "bad\xFF"}});
  const std::string domain = settings::kDefaultServerDomain;
  EXPECT_EQ(config.api_base_url, "https://api." + domain);
  EXPECT_EQ(config.im_ws_url, "wss://ws." + domain);
  EXPECT_EQ(config.im_api_url, " http://im/ ");
  EXPECT_EQ(config.dapp_id, "");  // not UTF-8: counts as unset
  EXPECT_FALSE(config.dev_mode);
  EXPECT_FALSE(config.dapp_client.has_value());
}

TEST(AuthConfig, DevModeTakesExactlyThreeSpellings) {
  // Only exactly "true", "TRUE" or "1" enable dev mode. Other casings, surrounding blanks, empty
  // strings and other words are all refused.
  const std::pair<const char*, bool> cases[] = {{"true", true},   {"TRUE", true}, {"1", true},
                                                {"True", false},  {"yes", false}, {"1 ", false},
                                                {" true", false}, {"", false},    {"on", false}};
  for (const auto& [value, expected] : cases) {
    FakeHttp fake;
    EXPECT_EQ(fake.config({{"ZELQUIN_DEV_MODE", value}}).dev_mode, expected) << value;
  }
}

TEST(AuthConfig, TheDappClientNeedsASecretAndABase) {
  struct Case {
    std::map<std::string, std::string> env;
    bool configured;
  };
  // A dapp client exists only with a secret that is not blank and a base URL that is still
  // non-empty after trimming blanks and slashes. For example, " // " trims to nothing.
  const Case cases[] = {
      {{{"ZELQUIN_DAPP_SECRET", "s"}}, true},
      {{{"ZELQUIN_DAPP_SECRET", " \t "}}, false},
      {{}, false},
      {{{"ZELQUIN_DAPP_SECRET", "s"}, {"ZELQUIN_API_BASE_URL", ""}}, false},
      {{{"ZELQUIN_DAPP_SECRET", "s"}, {"ZELQUIN_API_BASE_URL", " // "}}, false},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    auto config = fake.config(c.env);
    auto info = zelquin_auth_info(config);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value()["configured"], c.configured);
  }
}

TEST(AuthConfig, AuthInfoShowsNoSecretsAndKeepsItsKeyOrder) {
  FakeHttp fake;
  auto config = fake.config({{"ZELQUIN_DAPP_SECRET", "sec"},
                             {"ZELQUIN_DAPP_ID", "7"},
                             {"ZELQUIN_DEV_MODE", "1"},
                             {"ZELQUIN_IM_API_URL", "http://im"},
                             {"ZELQUIN_IM_WS_URL", "ws://ws"}});
  // Neither the secret nor the dapp id appears in the output, and the four keys keep this fixed
  // order.
  EXPECT_EQ(to_compact(zelquin_auth_info(config).value()),
            R"({"imApiUrl":"http://im","imWsUrl":"ws://ws","devMode":true,"configured":true})");
}

TEST(ResolveApiBase, TakesTheArgumentUnlessItIsBlank) {
  struct Case {
    std::optional<std::string> argument;
    const char* expected;
  };
  // An absent, empty or blank argument falls back to the configured base, which is returned
  // untrimmed. A given argument is trimmed of blanks and trailing slashes, and "///" yields ""
  // instead of falling back.
  const Case cases[] = {
      {std::nullopt, " https://conf// "},
      {"  https://x.test//  ", "https://x.test"},
      {"///", ""},  // not a fallback: the argument was given
      {" \n ", " https://conf// "},
      {"", " https://conf// "},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_api_base(" https://conf// ", c.argument), c.expected);
}

TEST(DeviceId, StoredTrimmedAndSentOnlyWhenNotEmpty) {
  FakeHttp fake;
  auto config = fake.config();
  // The trimming also removes the leading no-break space, not just ASCII blanks.
  ASSERT_TRUE(zelquin_set_device_id(config, "\u00A0 dev-9 \t").ok());
  EXPECT_EQ(config.device_id(), "dev-9");
  ASSERT_TRUE(zelquin_api_post(config, "http://h", "t", "/p", nullptr).ok());
  EXPECT_EQ(fake.header("X-Device-ID"), "dev-9");

  // A blank device id clears the stored value, and the X-Device-ID header is then left out
  // entirely.
  ASSERT_TRUE(zelquin_set_device_id(config, "   ").ok());
  EXPECT_EQ(config.device_id(), "");
  ASSERT_TRUE(zelquin_api_post(config, "http://h", "t", "/p", nullptr).ok());
  EXPECT_EQ(fake.header("X-Device-ID"), std::nullopt);
}

}  // namespace
}  // namespace zelquin::auth
