/*
 * Exercises zelquin_account_login and zelquin_search_users against FakeHttp. Each test queues
 * replies with fake.reply, calls a command, and then inspects the requests captured in fake.sent
 * for exact bodies, URLs and headers. Dev mode is checked both for answering without sending
 * anything and for being refused by near-miss spellings. The search cases pin down how leniently
 * result rows are read and when reading falls back to an empty list.
 */
#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/settings.hpp"

namespace zelquin::auth {
namespace {

using testing::FakeHttp;

// Account and platformID are fixed, so the sent bodies differ only in the password digest.
AccountLoginReq request_with_password(std::string password) {
  AccountLoginReq req;
  req.account = "ada";
  req.password = std::move(password);
  req.platformID = 3;
  return req;
}

TEST(AccountLogin, BodyKeepsItsFixedOrderAndHashesThePassword) {
  FakeHttp fake;
  fake.reply(R"({"errCode":0,"data":{"userID":"1001","imToken":"im","nickname":"Ada","extra":1}})");
  auto config = fake.config();
  auto creds = zelquin_account_login(config, "http://h", request_with_password("ada-dev"));
  ASSERT_TRUE(creds.ok()) << creds.error();
  // The credentials carry exactly five keys: the unknown "extra" key is dropped, and the missing
  // faceURL and zelquinToken become empty strings.
  EXPECT_EQ(to_compact(creds.value()),
            R"({"userID":"1001","imToken":"im","nickname":"Ada","faceURL":"","zelquinToken":""})");
  // md5("ada-dev") by `printf %s ada-dev | md5sum`.
  EXPECT_EQ(
      fake.sent[0].body,
      R"({"areaCode":"","account":"ada","phoneNumber":"","email":"","password":"41d7a6b34ef4579cff02f5afab547971","platform":3,"verifyCode":""})");
  EXPECT_EQ(fake.sent[0].url, "http://h/account/login");
  // Two headers means only Content-Type and operationID; a login sends no token and no device id.
  EXPECT_EQ(fake.sent[0].headers.size(), 2u);
}

TEST(AccountLogin, EmptyPasswordIsSentEmptyAndATrailingBlankChangesTheDigest) {
  FakeHttp fake;
  fake.reply(R"({"errCode":0,"data":{"userID":"u","imToken":"i"}})");
  fake.reply(R"({"errCode":0,"data":{"userID":"u","imToken":"i"}})");
  auto config = fake.config();
  ASSERT_TRUE(zelquin_account_login(config, "http://h", request_with_password("")).ok());
  // An empty password is sent as an empty string, not as the digest of an empty string.
  EXPECT_NE(fake.sent[0].body.find(R"("password":"",)"), std::string::npos);
  ASSERT_TRUE(zelquin_account_login(config, "http://h", request_with_password("ada-dev ")).ok());
  // The password is not trimmed before hashing, so "ada-dev " must not produce the digest of
  // "ada-dev".
  EXPECT_EQ(fake.sent[1].body.find("41d7a6b34ef4579cff02f5afab547971"), std::string::npos);
}

TEST(AccountLogin, MissingImTokenFails) {
  FakeHttp fake;
  fake.reply(R"({"errCode":0,"data":{"userID":"u"}})");
  auto config = fake.config();
  // Service-side and reading errors of the login carry the "account: " prefix.
  EXPECT_EQ(zelquin_account_login(config, "http://h", request_with_password("p")).error(),
            "account: missing field `imToken`");
}

TEST(AccountLogin, DevModeAnswersOnlyWhenSwitchedOn) {
  FakeHttp fake;
  auto dev = fake.config({{"ZELQUIN_DEV_MODE", "true"}});
  auto creds = zelquin_account_login(dev, "http://h", request_with_password("x"));
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds.value()["userID"], "dev_user_001");
  EXPECT_EQ(creds.value()["imToken"], settings::kDevImToken);
  EXPECT_EQ(creds.value()["zelquinToken"], settings::kDevZelquinToken);
  EXPECT_EQ(std::string(settings::kDevImToken).size(), 12u);
  EXPECT_EQ(std::string(settings::kDevZelquinToken).size(), 17u);
  // In dev mode a password made only of blanks counts as missing, and the check happens before
  // anything is sent.
  EXPECT_EQ(zelquin_account_login(dev, "http://h", request_with_password(" \t")).error(),
            "Password required");
  EXPECT_TRUE(fake.sent.empty());

  // "True" is not one of the accepted spellings, so this config is not in dev mode and the call
  // reaches the fake server.
  auto normal = fake.config({{"ZELQUIN_DEV_MODE", "True"}});
  fake.reply(R"({"errCode":1001,"errMsg":"wrong password"})");
  EXPECT_EQ(zelquin_account_login(normal, "http://h", request_with_password("x")).error(),
            "account: wrong password");
  EXPECT_EQ(fake.sent.size(), 1u);
}

TEST(UserSearch, DevModeAnswersTheDevRowWithoutAToken) {
  FakeHttp fake;
  auto dev = fake.config({{"ZELQUIN_DEV_MODE", "1"}});
  // The arguments are a blank token "  " and the keyword "Ben". Dev mode echoes the keyword as the
  // nickname of a fixed row without checking the token.
  EXPECT_EQ(to_compact(zelquin_search_users(dev, std::nullopt, "  ", "Ben", std::nullopt).value()),
            R"([{"userID":"dev_user_002","nickname":"Ben","faceURL":""}])");
  EXPECT_TRUE(fake.sent.empty());
  auto normal = fake.config();
  // Outside dev mode a blank token is refused before any request is built.
  EXPECT_EQ(zelquin_search_users(normal, std::nullopt, "  ", "Ben", std::nullopt).error(),
            "usersearch: not signed in with a Zelquin token");
  EXPECT_TRUE(fake.sent.empty());
}

TEST(UserSearch, SendsKeywordAndPagination) {
  FakeHttp fake;
  auto config = fake.config();
  config.set_device_id("d1");
  ASSERT_TRUE(zelquin_search_users(config, "http://h", "tok", "a\"b", std::nullopt).ok());
  EXPECT_EQ(fake.sent[0].url, "http://h/user/search/full");
  EXPECT_EQ(fake.sent[0].body, R"({"keyword":"a\"b","pagination":{"pageNumber":1,"showNumber":20}})");
  // The device id header follows the token header, both after the two fixed ones. The operationID
  // comes from the fake clock at 1700000000 seconds.
  const Headers expected{{"Content-Type", "application/json"},
                         {"operationID", "1700000000000000000"},
                         {"token", "tok"},
                         {"X-Device-ID", "d1"}};
  EXPECT_EQ(fake.sent[0].headers, expected);
  // An explicit page 0 is sent as pageNumber 0, while nullopt gives page 1; showNumber stays 20
  // either way.
  ASSERT_TRUE(zelquin_search_users(config, "http://h", "tok", "k", 0).ok());
  EXPECT_EQ(fake.sent[1].body, R"({"keyword":"k","pagination":{"pageNumber":0,"showNumber":20}})");
}

TEST(UserSearch, ReadsRowsLeniently) {
  struct Case {
    const char* data;
    const char* expected;
  };
  // Rows with an empty userID are dropped, and unknown keys inside rows are ignored. A wrongly
  // typed field in any row, a non-array "users", a missing "users", null data or array data all
  // give an empty list rather than an error.
  const Case cases[] = {
      {R"({"users":[{"userID":"1","nickname":"A"},{"userID":""},{"userID":"3","faceURL":"f","x":1}]})",
       R"([{"userID":"1","nickname":"A","faceURL":""},{"userID":"3","nickname":"","faceURL":"f"}])"},
      {R"({"users":{"userID":"1"}})", "[]"},
      {R"({"users":[{"userID":"1","nickname":5}]})", "[]"},
      {R"({"total":0})", "[]"},
      {"null", "[]"},
      {"[1]", "[]"},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    fake.reply(std::string(R"({"errCode":0,"data":)") + c.data + "}");
    auto config = fake.config();
    auto rows = zelquin_search_users(config, "http://h", "t", "k", std::nullopt);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(to_compact(rows.value()), c.expected) << c.data;
  }
  FakeHttp fake;
  // errCode 3 with no message falls back to "search failed" under the "usersearch: " prefix.
  fake.reply(R"({"errCode":3})");
  auto config = fake.config();
  EXPECT_EQ(zelquin_search_users(config, "http://h", "t", "k", std::nullopt).error(),
            "usersearch: search failed");
}

}  // namespace
}  // namespace zelquin::auth
