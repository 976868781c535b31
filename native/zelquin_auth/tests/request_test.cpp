/*
 * Checks judge_reply, which turns a reply body into its data or a message, and post_json with the
 * commands built on it. Covered are the header order, the operation id from the clock, the client
 * time limit, header values with line breaks being refused before sending, and the text of
 * transport failures.
 */
#include "zelquin_auth/request.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "zelquin_auth/commands.hpp"

namespace zelquin::auth {
namespace {

using testing::FakeHttp;

TEST(Envelope, RepliesAreJudgedByTheirTextAlone) {
  struct Case {
    const char* body;
    bool ok;
    const char* expected;  // the data written compactly, or the message
  };
  // A body without errCode is accepted with null data. A non-empty errDlt is preferred, an empty
  // one falls back to errMsg, and with neither the given default message is used.
  const Case cases[] = {
      {"{}", true, "null"},
      {R"({"errCode":0})", true, "null"},
      {" \r\n\t{\"errCode\":0,\"data\":[1,\"x\"]} \n", true, R"([1,"x"])"},
      {R"({"errCode":0,"data":null,"extra":{"k":1}})", true, "null"},
      {R"({"errCode":5})", false, "dflt"},
      {R"({"errCode":5,"errMsg":"a","errDlt":"b"})", false, "b"},
      {R"({"errCode":5,"errMsg":"a","errDlt":""})", false, "a"},
  };
  for (const auto& c : cases) {
    auto judged = judge_reply(c.body, "dflt");
    ASSERT_EQ(judged.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(to_compact(judged.value()), c.expected) << c.body;
    } else {
      EXPECT_FALSE(judged.error().transport);
      EXPECT_EQ(judged.error().message, c.expected) << c.body;
    }
  }
}

// Each body is refused for its text alone, including repeated keys at any depth, a fractional or
// out-of-range errCode and a null errMsg. The message must end in ": " plus the whole body, after
// a non-empty prefix.
TEST(Envelope, TextsThatAreNotOneEnvelopeFailWithTheWholeBody) {
  const char* bodies[] = {
      R"({"errCode":0} trailing)",
      "<html><body>502 Bad Gateway</body></html>",
      R"({"errCode":0,"errCode":0})",           // a key given twice
      R"({"errCode":0,"data":{"a":1,"a":2}})",  // also inside data
      R"({"errMsg":null})",
      R"({"errCode":1.5})",
      R"({"errCode":9223372036854775808})",
      "[]",
      "",
  };
  for (const char* body : bodies) {
    auto judged = judge_reply(body, "dflt");
    ASSERT_FALSE(judged.ok()) << body;
    const std::string& message = judged.error().message;
    const std::string tail = std::string(": ") + body;
    EXPECT_GT(message.size(), tail.size()) << body;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  }
}

TEST(Envelope, IllFormedUtf8InABodyDoesNotBreakTheErrorText) {
  // The stray 0xFF byte becomes U+FFFD, so the message stays valid UTF-8.
  auto judged = judge_reply("oops\xFF", "dflt");
  ASSERT_FALSE(judged.ok());
  EXPECT_NE(judged.error().message.find("oops\uFFFD"), std::string::npos);
}

TEST(RequestConvention, SendsTheHeadersInOrderWithTheOperationIdAndTheLimit) {
  FakeHttp fake;
  // 1,700,000,000 seconds plus 123,456,789 ns gives the operationID "1700000000123456789".
  fake.now += std::chrono::nanoseconds(123'456'789);
  fake.reply(R"({"errCode":0,"data":1})", 500);  // the status is not consulted
  auto data = post_json(fake.services(), "http://h/p", {{"token", "t"}}, "{}", "dflt");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), 1);
  ASSERT_EQ(fake.sent.size(), 1u);
  const Headers expected{
      {"Content-Type", "application/json"}, {"operationID", "1700000000123456789"}, {"token", "t"}};
  EXPECT_EQ(fake.sent[0].headers, expected);
  EXPECT_EQ(fake.sent[0].url, "http://h/p");
  // The one client is built with the 15,000 ms limit set in services().
  EXPECT_EQ(fake.limits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(15'000)});
}

TEST(RequestConvention, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  // The last value is built with an explicit length, so it keeps its NUL byte. The message must
  // start with the transport prefix, and nothing may be sent.
  for (const std::string& token :
       std::vector<std::string>{"t\r\nX-Evil: 1", "t\n", "\rt", std::string("t\0x", 3)}) {
    FakeHttp fake;
    auto config = fake.config();
    auto result = zelquin_api_post(config, "http://h", token, "/p", nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("api: transport: ", 0), 0u) << result.error();
    EXPECT_TRUE(fake.sent.empty());
  }
  FakeHttp fake;
  auto config = fake.config();
  // The device id goes into a header too, so a line break there must also stop the search before
  // sending.
  config.set_device_id("dev\nice");
  EXPECT_FALSE(zelquin_search_users(config, "http://h", "t", "k", std::nullopt).ok());
  EXPECT_TRUE(fake.sent.empty());
}

TEST(RequestConvention, TransportFailuresCarryTheClientsDescription) {
  FakeHttp fake;
  fake.replies.push_back({0, "", "Timeout was reached"});
  auto config = fake.config();
  auto result = desktop_login_poll(config, "http://h", "u", "s");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "desktop_login: transport: Timeout was reached");
}

}  // namespace
}  // namespace zelquin::auth
