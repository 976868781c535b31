/*
 * Checks zelquin_api_post. A blank token stops the call before anything is sent, and the body is
 * written compactly with keys sorted at every depth. The token header is sent exactly as given,
 * and the reply data comes back unchanged. Paths that could reach another host, port or scheme are
 * refused before sending.
 */
#include "zelquin_auth/zelquinapi.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "zelquin_auth/commands.hpp"

namespace zelquin::auth {
namespace {

using testing::FakeHttp;

TEST(ApiPost, ABlankTokenSendsNothing) {
  FakeHttp fake;
  auto config = fake.config();
  EXPECT_EQ(zelquin_api_post(config, "http://h", " \t", "/p", nullptr).error(),
            "api: not signed in with a Zelquin token");
  EXPECT_TRUE(fake.sent.empty());
}

TEST(ApiPost, BodyIsWrittenCompactWithSortedKeysAndTokenAsGiven) {
  FakeHttp fake;
  auto config = fake.config();
  // Blanks around the token are not a blank token, and the header must keep them.
  ASSERT_TRUE(zelquin_api_post(config, " http://h/ ", " t ", "/p",
                               Json::parse(R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":null})"))
                  .ok());
  // Sorting reaches objects nested inside arrays too.
  EXPECT_EQ(fake.sent[0].body, R"({"a":null,"b":{"y":[{"c":2,"d":1}],"z":1}})");
  EXPECT_EQ(fake.header("token"), " t ");
  ASSERT_TRUE(zelquin_api_post(config, "http://h", "t", "/p", nullptr).ok());
  // A null body is still sent, as the text "null".
  EXPECT_EQ(fake.sent[1].body, "null");
}

TEST(ApiPost, ReturnsDataUnchanged) {
  for (const char* data : {"7", R"("text")", R"([1,{"a":2}])", R"({"b":1,"a":2})", "null"}) {
    FakeHttp fake;
    fake.reply(std::string(R"({"errCode":0,"data":)") + data + "}");
    auto config = fake.config();
    auto result = zelquin_api_post(config, "http://h", "t", "/p", Json::object());
    ASSERT_TRUE(result.ok());
    // OrderedJson keeps key order, so {"b":1,"a":2} must come back as written, not sorted.
    EXPECT_EQ(result.value(), OrderedJson(Json::parse(data)));
  }
}

TEST(ApiPost, APathMayNotLeaveTheBaseAddress) {
  struct Case {
    const char* base;
    const char* path;
    bool allowed;
  };
  // The base and path are joined without an added slash. A path starting with "@", ".", ":" or a
  // backslash could change the host or port, and an empty or bare-scheme base could let the path
  // supply a new host.
  const Case cases[] = {
      {"https://api.test", "/auth/session/device", true},
      {"https://api.test/v1", "e2ee/device/list", true},  // glued directly
      {"https://api.test", "?q=1", true},
      {"https://api.test", "", true},
      {"https://api.test", "@evil.test/x", false},
      {"https://api.test", ".evil.test/x", false},
      {"https://api.test", ":8443/x", false},
      {"https://api.test", "\\@evil.test", false},
      {"", "https://evil.test/x", false},
      {"https:", "//evil.test/x", false},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    auto config = fake.config({{"ZELQUIN_API_BASE_URL", ""}});  // a blank base falls back to nothing
    auto result = zelquin_api_post(config, c.base, "t", c.path, nullptr);
    EXPECT_EQ(!fake.sent.empty(), c.allowed) << c.base << " + " << c.path;
    if (c.allowed) {
      EXPECT_EQ(fake.sent[0].url, std::string(c.base) + c.path);
    } else {
      EXPECT_EQ(result.error(), "api: path leaves the base address (another host or scheme)");
    }
  }
}

TEST(ApiPost, ErrorsCarryThePrefix) {
  FakeHttp fake;
  fake.reply("<html>gateway</html>", 502);
  fake.reply(R"({"errCode":1,"errDlt":"detail"})");
  auto config = fake.config();
  const std::string first = zelquin_api_post(config, "http://h", "t", "/p", nullptr).error();
  EXPECT_EQ(first.rfind("api: ", 0), 0u);
  // The last 22 characters are ": " followed by the 20-character page.
  EXPECT_EQ(first.substr(first.size() - 22), ": <html>gateway</html>");
  EXPECT_EQ(zelquin_api_post(config, "http://h", "t", "/p", nullptr).error(), "api: detail");
}

}  // namespace
}  // namespace zelquin::auth
