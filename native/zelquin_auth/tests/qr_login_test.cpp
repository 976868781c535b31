/*
 * Drives zelquin_qr_create and zelquin_qr_poll over a FakeHttp transport and checks the exact
 * requests they send and the JSON they return. dapp_env builds the settings of a dapp with id 7,
 * and status_reply wraps a status code and an initData text in a poll reply. A confirmed poll is
 * expected to verify the initData locally and then post to the IM token address. Pending and
 * expired polls send only the status request. With dev mode on and no dapp client, both commands
 * answer from the clock alone and send nothing.
 */
#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/settings.hpp"

namespace zelquin::auth {
namespace {

using testing::FakeHttp;

// Signatures by `printf %s '7s3cret1700000000{}' | md5sum` and likewise; initData vectors by
// tests/initdata_vectors.py (Python's hmac), with the key label of settings.json.
constexpr const char* kSignEmpty = "0389ba78b33f4839360da99edb5dd015";
// Made the same way as kSignEmpty but over the body {"expireSeconds":60}. kSignStatus covers the
// poll body {"sessionToken":"tok"}.
constexpr const char* kSignExpire60 = "6684b3af370ae45ccf7003659cd1244a";
constexpr const char* kSignStatus = "2367acef61f4745128af258f4c3827dc";
constexpr const char* kValidInitData =
    "auth_date=1700000000&query_id=q1&user=%7B%22id%22%3A42%2C%22im_id%22%3A%22im42%22%2C%22nickname%22%3A%"
    "22Ada+L%"
    "22%2C%22avatar%22%3A%22a.png%22%7D&dapp_id=7&hash="
    "bef3b71d60c6a52e0cbb854a084df09a6526edddff5edb86df5fb8cd3c51c745";
// Correctly signed but naming dapp 8. It passes the signature and then meets the dapp id check
// against the configured 7.
constexpr const char* kDapp8InitData =
    "auth_date=1700000000&dapp_id=8&user_id=5&hash="
    "f9abf57aed4660c78bc539207558055ba92e930a83c320cee32e69009d08c030";
// This is the same text as the "secret with blanks" vector, signed with the padded secret " s3cret
// ".
constexpr const char* kBlankSecretInitData =
    "auth_date=1700000000&user_id=5&hash=ee802ab787577b7239865b8fb869ac6bed37863ccc1d33e771afe559356085b6";

std::map<std::string, std::string> dapp_env(std::string secret = "s3cret", std::string dapp_id = "7") {
  return {{"ZELQUIN_API_BASE_URL", "http://h/"},
          {"ZELQUIN_DAPP_ID", std::move(dapp_id)},
          {"ZELQUIN_DAPP_SECRET", std::move(secret)},
          {"ZELQUIN_IM_TOKEN_URL", "http://im/token"}};
}

// init_data is pasted into the JSON string without escaping, so it must hold no quote or
// backslash. expireAt is always 1700000300.
std::string status_reply(int status, const std::string& init_data) {
  return R"({"errCode":0,"data":{"status":)" + std::to_string(status) + R"(,"initData":")" + init_data +
         R"(","expireAt":1700000300}})";
}

TEST(QrCreate, SignsTheBodyItSendsAndEncodesTheDeepLink) {
  FakeHttp fake;
  auto config = fake.config(dapp_env());
  // A missing, zero or negative expiry must all send the body "{}", and so must all carry the same
  // sign header, kSignEmpty.
  for (std::optional<int64_t> expire :
       {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(-5)}) {
    // The token mixes a space, "/", "~" and "é" to check the deep link's encoding: a space becomes
    // %20, "/" becomes %2F, "~" is kept and "é" becomes %C3%A9.
    fake.reply(R"({"errCode":0,"data":{"sessionToken":"a b/c~é","dappId":"7","expireAt":5}})");
    auto created = zelquin_qr_create(config, expire);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(
        to_compact(created.value()),
        R"({"deepLink":"zelquin://auth?token=a%20b%2Fc~%C3%A9&dapp=7","sessionToken":"a b/c~é","dappId":"7","expireAt":5,"devMode":false})");
    EXPECT_EQ(fake.sent.back().body, "{}");
    // operationID is the clock in nanoseconds, so 1,700,000,000 s gives 1700000000 followed by
    // nine zeros. request_time is in whole seconds. The headers must come in this order.
    const Headers expected{{"Content-Type", "application/json"},
                           {"operationID", "1700000000000000000"},
                           {"dapp_id", "7"},
                           {"request_time", "1700000000"},
                           {"sign", kSignEmpty}};
    EXPECT_EQ(fake.sent.back().headers, expected);
    EXPECT_EQ(fake.sent.back().url, "http://h/dapp/qr/create");
  }
  fake.reply(R"({"errCode":0,"data":{"sessionToken":"t"}})");
  ASSERT_TRUE(zelquin_qr_create(config, 60).ok());
  EXPECT_EQ(fake.sent.back().body, R"({"expireSeconds":60})");
  EXPECT_EQ(fake.header("sign"), kSignExpire60);
  // The dapp client is built once: every call shares its one HTTP client.
  EXPECT_EQ(fake.limits.size(), 1u);
}

// A missing sessionToken is reported by its field name. A 502 page of 600 characters is expected
// to be quoted only up to its first 512. errCode 9 without a message falls back to "request
// failed", and a transport error keeps the client's own text after "transport: ".
TEST(QrCreate, ReplyFailures) {
  FakeHttp fake;
  auto config = fake.config(dapp_env());
  fake.reply(R"({"errCode":0,"data":{"dappId":"7"}})");
  EXPECT_EQ(zelquin_qr_create(config, {}).error(), "zelquindapp: missing field `sessionToken`");
  const std::string page(600, 'x');
  fake.reply(page, 502);
  EXPECT_EQ(zelquin_qr_create(config, {}).error(), "zelquindapp: bad response (502): " + page.substr(0, 512));
  fake.reply(R"({"errCode":9})");
  EXPECT_EQ(zelquin_qr_create(config, {}).error(), "zelquindapp: request failed");
  fake.replies.push_back({0, "", "Could not connect"});
  EXPECT_EQ(zelquin_qr_create(config, {}).error(), "zelquindapp: transport: Could not connect");
}

// Statuses 0, 1 and 3 read as pending and 4 as expired, each with an empty initData. A fresh
// FakeHttp per case makes sent[0] the one status request.
TEST(QrPoll, PendingAndExpiredNeedNoInitData) {
  const std::pair<int, const char*> cases[] = {
      {0, "pending"}, {1, "pending"}, {3, "pending"}, {4, "expired"}};
  for (const auto& [status, expected] : cases) {
    FakeHttp fake;
    auto config = fake.config(dapp_env());
    fake.reply(status_reply(status, ""));
    auto polled = zelquin_qr_poll(config, "tok");
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(polled.value()["status"], expected);
    EXPECT_EQ(polled.value()["expireAt"], 1700000300);
    EXPECT_EQ(fake.sent[0].body, R"({"sessionToken":"tok"})");
    EXPECT_EQ(fake.header("sign"), kSignStatus);
  }
}

// The second request carries the imID and user ID read from the verified initData together with
// the raw initData, with keys in sorted order. The login object joins the token reply with the
// nickname and avatar from the initData user.
TEST(QrPoll, ConfirmedChecksInitDataAndIssuesAnImToken) {
  FakeHttp fake;
  auto config = fake.config(dapp_env());
  fake.reply(status_reply(2, kValidInitData));
  fake.reply(R"({"errCode":0,"data":{"userID":"42","imToken":"imt","zelquinToken":"zt"}})");
  auto polled = zelquin_qr_poll(config, "tok");
  ASSERT_TRUE(polled.ok()) << polled.error();
  EXPECT_EQ(
      to_compact(polled.value()),
      R"({"status":"confirmed","expireAt":1700000300,"login":{"userID":"42","imToken":"imt","nickname":"Ada L","faceURL":"a.png","zelquinToken":"zt"}})");
  ASSERT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(fake.sent[1].url, "http://im/token");
  EXPECT_EQ(fake.sent[1].body,
            std::string(R"({"imID":"im42","initData":")") + kValidInitData + R"(","userID":"42"})");
  EXPECT_EQ(fake.sent[1].headers.size(), 2u);  // no signature, token or device id
}

// Each failure must stop the poll with exactly this text. The cases also expect no dapp id
// mismatch when the configured id is " 7" or empty. An empty errMsg leaves the bare "imtoken: "
// prefix, and errDlt is preferred over errMsg.
TEST(QrPoll, ConfirmedFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* init_data;
    const char* imtoken_reply;
    const char* expected;
  };
  auto without_url = dapp_env();
  // A blank IM token address counts as unset.
  without_url["ZELQUIN_IM_TOKEN_URL"] = "  ";
  const Case cases[] = {
      {dapp_env(), kDapp8InitData, nullptr, "zelquin: dapp_id mismatch"},
      {dapp_env("s3cret", " 7"), kDapp8InitData, R"({"errCode":0,"data":{"userID":"5","imToken":"i"}})",
       nullptr},
      {dapp_env("s3cret", ""), kDapp8InitData, R"({"errCode":0,"data":{"userID":"5","imToken":"i"}})",
       nullptr},
      {dapp_env(), "auth_date=1&hash=00", nullptr, "zelquin: bad signature"},
      {without_url, kValidInitData, nullptr, "imtoken: issuance not configured (set ZELQUIN_IM_TOKEN_URL)"},
      {dapp_env(), kValidInitData, R"({"errCode":3,"errMsg":""})", "imtoken: "},
      {dapp_env(), kValidInitData, R"({"errCode":3,"errMsg":"m","errDlt":"d"})", "imtoken: d"},
      {dapp_env(), kValidInitData, R"({"errCode":0})",
       "imtoken: invalid type: null, expected a LoginCreds object"},
      {dapp_env(), kValidInitData, R"({"errCode":0,"data":{"userID":"5"}})",
       "imtoken: missing field `imToken`"},
  };
  for (const auto& c : cases) {
    FakeHttp fake;
    auto config = fake.config(c.env);
    fake.reply(status_reply(2, c.init_data));
    if (c.imtoken_reply) fake.reply(c.imtoken_reply);
    auto polled = zelquin_qr_poll(config, "tok");
    if (c.expected) {
      ASSERT_FALSE(polled.ok()) << c.init_data;
      EXPECT_EQ(polled.error(), c.expected);
    } else {
      EXPECT_TRUE(polled.ok()) << polled.error();
    }
  }
}

TEST(QrPoll, SignsWithTheTrimmedSecretButChecksInitDataWithTheStoredOne) {
  FakeHttp fake;
  auto config = fake.config(dapp_env(" s3cret "));
  fake.reply(status_reply(2, kBlankSecretInitData));
  fake.reply(R"({"errCode":0,"data":{"userID":"5","imToken":"i"}})");
  auto polled = zelquin_qr_poll(config, "tok");
  ASSERT_TRUE(polled.ok()) << polled.error();
  // The sign header is the last one sent. It equals kSignStatus, made with "s3cret", while the
  // initData only verifies with the padded " s3cret ".
  EXPECT_EQ(fake.sent[0].headers.back().second, kSignStatus);
}

// In dev mode the token is "dev-" plus the creation second, and expiry is 120 seconds later. The
// cases expect pending at 5 seconds and confirmed at 6. A token without a number after "dev-" is
// confirmed with expireAt 120. A creation second of INT64_MAX stays pending.
TEST(QrDevMode, AnswersLocallyOnlyWithoutADappClientAndWithDevModeOn) {
  FakeHttp fake;
  auto dev = fake.config({{"ZELQUIN_DEV_MODE", "true"}});
  auto created = zelquin_qr_create(dev, 30);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(
      to_compact(created.value()),
      R"({"deepLink":"zelquin://auth?token=dev-1700000000&dapp=0","sessionToken":"dev-1700000000","dappId":"0","expireAt":1700000120,"devMode":true})");
  fake.now += std::chrono::seconds(5);
  EXPECT_EQ(to_compact(zelquin_qr_poll(dev, "dev-1700000000").value()),
            R"({"status":"pending","expireAt":1700000120,"login":null})");
  fake.now += std::chrono::seconds(1);
  auto confirmed = zelquin_qr_poll(dev, "dev-1700000000");
  EXPECT_EQ(confirmed.value()["status"], "confirmed");
  EXPECT_EQ(confirmed.value()["login"]["imToken"], settings::kDevImToken);
  auto other = zelquin_qr_poll(dev, "abc");
  EXPECT_EQ(other.value()["status"], "confirmed");
  EXPECT_EQ(other.value()["expireAt"], 120);
  EXPECT_EQ(zelquin_qr_poll(dev, "dev-9223372036854775807").value()["status"], "pending");
  EXPECT_TRUE(fake.sent.empty());

  // With neither dapp settings nor dev mode, both commands refuse with the same message.
  auto off = fake.config();
  EXPECT_EQ(zelquin_qr_create(off, {}).error(), "Zelquin QR login is not configured");
  EXPECT_EQ(zelquin_qr_poll(off, "dev-1").error(), "Zelquin QR login is not configured");

  // With dev mode on and a dapp client configured, the poll goes to the server: one request is
  // sent and the scripted status decides the result.
  auto env = dapp_env();
  env["ZELQUIN_DEV_MODE"] = "1";
  auto with_client = fake.config(env);
  fake.reply(status_reply(1, ""));
  EXPECT_EQ(zelquin_qr_poll(with_client, "dev-1").value()["status"], "pending");
  EXPECT_EQ(fake.sent.size(), 1u);
}

}  // namespace
}  // namespace zelquin::auth
