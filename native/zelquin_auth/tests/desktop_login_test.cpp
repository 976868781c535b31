/*
 * Tests desktop_login_create and desktop_login_poll against FakeHttp. It checks that request
 * bodies are sent with sorted keys to a trimmed base, and that qrContent is built as escaped JSON
 * around the uuid. It also checks that the create reply is read strictly while poll statuses are
 * mapped leniently. Each case queues a canned reply, then compares the command's result and the
 * captured request.
 */
#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "zelquin_auth/commands.hpp"

namespace zelquin::auth {
namespace {

using testing::FakeHttp;

TEST(DesktopLogin, CreateSendsTheSortedBodyToTheTrimmedBase) {
  FakeHttp fake;
  fake.reply(R"({"errCode":0,"data":{"uuid":"u-1","pollSecret":"ps","expireAt":1700000120}})");
  auto config = fake.config({{"ZELQUIN_API_BASE_URL", " https://api.test/// "}});
  // The keys are sent in alphabetical order, and a missing deviceModel is sent as "".
  auto session = desktop_login_create(config, std::nullopt, 3, "dev-1", std::nullopt, "1.0");
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(
      to_compact(session.value()),
      R"({"uuid":"u-1","pollSecret":"ps","qrContent":"{\"type\":\"desktoplogin\",\"content\":{\"uuid\":\"u-1\"}}","expireAt":1700000120})");
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0].url, "https://api.test/desktop_login/create");
  EXPECT_EQ(fake.sent[0].body, R"({"appVersion":"1.0","deviceID":"dev-1","deviceModel":"","platform":3})");
  EXPECT_EQ(fake.sent[0].headers.size(), 2u);  // no token, no device id
}

TEST(DesktopLogin, QrContentEscapesTheUuid) {
  FakeHttp fake;
  // The uuid is full of quotes and braces. The parsed qrContent still has exactly two keys, with
  // the uuid as one string value, so its contents cannot add keys.
  fake.reply(R"({"errCode":0,"data":{"uuid":"a\"},\"x\":{\"y"}})");
  auto config = fake.config();
  auto session = desktop_login_create(config, "http://h", 1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(session.ok());
  const std::string qr = session.value()["qrContent"];
  const auto payload = Json::parse(qr);
  EXPECT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload["content"], (Json{{"uuid", R"(a"},"x":{"y)"}}));
}

TEST(DesktopLogin, CreateReadsDataStrictly) {
  struct Case {
    const char* reply;
    bool ok;
  };
  // An empty data object succeeds with defaults such as expireAt 0. A missing data key (read as
  // null), a non-object, a string expireAt or a duplicate key each fail.
  const Case cases[] = {
      {R"({"errCode":0,"data":{}})", true},
      {R"({"errCode":0})", false},
      {R"({"errCode":0,"data":"x"})", false},
      {R"({"errCode":0,"data":{"expireAt":"1"}})", false},
      {R"({"errCode":0,"data":{"uuid":"a","uuid":"b"}})", false},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    fake.reply(c.reply);
    auto config = fake.config();
    auto session = desktop_login_create(config, "http://h", 1, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(session.ok(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(session.value()["expireAt"], 0);
    } else {
      EXPECT_EQ(session.error().rfind("desktop_login: ", 0), 0u) << session.error();
    }
  }
  FakeHttp fake;
  fake.reply(R"({"errCode":0})");
  auto config = fake.config();
  // The empty braces pass nullopt for all three optional fields, and the null data is reported
  // with the CreateResp record name.
  EXPECT_EQ(desktop_login_create(config, "http://h", 1, {}, {}, {}).error(),
            "desktop_login: invalid type: null, expected a CreateResp object");
}

TEST(DesktopLogin, PollMapsStatusesAndPassesCredentialsThrough) {
  struct Case {
    const char* data;
    const char* expected;
  };
  // Status 1 is confirmed, with login filled from data and missing fields set to "". Status 2 is
  // consumed and 3 is expired. Anything else, including 4, -1 or a missing status, is pending, and
  // expireAt defaults to 0.
  const Case cases[] = {
      {R"({"status":1,"imToken":"im","zelquinToken":"zt","expireAt":9})",
       R"({"status":"confirmed","expireAt":9,"login":{"userID":"","imToken":"im","nickname":"","faceURL":"","zelquinToken":"zt"}})"},
      {R"({"status":2,"expireAt":9})", R"({"status":"consumed","expireAt":9,"login":null})"},
      {R"({"status":3})", R"({"status":"expired","expireAt":0,"login":null})"},
      {R"({"status":4})", R"({"status":"pending","expireAt":0,"login":null})"},
      {R"({"status":-1})", R"({"status":"pending","expireAt":0,"login":null})"},
      {R"({})", R"({"status":"pending","expireAt":0,"login":null})"},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    fake.reply(std::string(R"({"errCode":0,"data":)") + c.data + "}");
    auto config = fake.config();
    auto result = desktop_login_poll(config, "http://h/", "u\"1", "s");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(to_compact(result.value()), c.expected);
    EXPECT_EQ(fake.sent[0].url, "http://h/desktop_login/poll");
    EXPECT_EQ(fake.sent[0].body, R"({"pollSecret":"s","uuid":"u\"1"})");
  }
}

TEST(DesktopLogin, PollRefusesAFractionalStatus) {
  FakeHttp fake;
  fake.reply(R"({"errCode":0,"data":{"status":2.0}})");
  auto config = fake.config();
  auto result = desktop_login_poll(config, "http://h", "u", "s");
  ASSERT_FALSE(result.ok());
  // A floating point status is refused even when its value is integral.
  EXPECT_EQ(result.error(), "desktop_login: invalid type: floating point `2.0`, expected i64 for `status`");
}

TEST(DesktopLogin, ServiceMessagesAndDefault) {
  FakeHttp fake;
  fake.reply(R"({"errCode":7,"errMsg":"ticket gone"})");
  fake.reply(R"({"errCode":7})");
  auto config = fake.config();
  // errMsg becomes the message when present; without it the default "request failed" is used.
  EXPECT_EQ(desktop_login_poll(config, "http://h", "u", "s").error(), "desktop_login: ticket gone");
  EXPECT_EQ(desktop_login_poll(config, "http://h", "u", "s").error(), "desktop_login: request failed");
}

}  // namespace
}  // namespace zelquin::auth
