/*
 * Runs verify_init_data over a table of init-data texts, each naming the error it must give or
 * none. Each case supplies the text, the expected error, a maximum age, the current time and the
 * secret. Errors are compared through init_data_error_text, so a case fails on the wording as well
 * as the kind. Later tests read the decoded fields and check which failing step is reported first.
 */
#include "zelquin_auth/initdata.hpp"

#include <gtest/gtest.h>

namespace zelquin::auth {
namespace {

// Every hash below was computed by tests/initdata_vectors.py (Python's hmac and hashlib, an independent
// implementation) with the key label of settings.json and the secret "s3cret" unless noted.
constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kSecret = "s3cret";

struct Case {
  const char* name;
  std::string init_data;
  std::optional<InitDataError> error;
  // These cases expect a zero or negative limit to allow exactly 86,400 seconds. With 0 at kNow +
  // 86,400 the text passes, while -3 at kNow + 86,401 is Expired.
  int64_t max_age = 0;
  int64_t now = kNow;
  const char* secret = kSecret;
};

TEST(InitData, VectorsFromAnIndependentSigner) {
  // The text ends in "hash=", so each case appends a hash to it. The tampered case swaps only the
  // first 20 characters, "auth_date=1700000000", for a date one second later and keeps the old
  // hash.
  const std::string valid =
      "auth_date=1700000000&query_id=q1&user=%7B%22id%22%3A42%2C%22im_id%22%3A%22im42%22%2C%22nickname%22%3A%"
      "22Ada+L%22%2C%22avatar%22%3A%22a.png%22%7D&dapp_id=7&hash=";
  const std::string valid_hash = "bef3b71d60c6a52e0cbb854a084df09a6526edddff5edb86df5fb8cd3c51c745";
  // The same digits in upper case are expected to fail, so the hash comparison is case-sensitive.
  const std::string upper_hash = "BEF3B71D60C6A52E0CBB854A084DF09A6526EDDDFF5EDB86DF5FB8CD3C51C745";
  const std::string user_id_5 = "auth_date=1700000000&user_id=5&hash=";
  using E = InitDataError;
  // Further expectations in this table: an auth_date in the future is not refused, and blanks
  // around it are accepted while a fraction is Malformed. The "incomplete utf-8" case carries the
  // bad hash "00" yet expects Malformed, so the decoding is judged before the signature. The
  // "secret with blanks" hash was signed with the padded secret as given, while an all-blank
  // secret counts as not configured.
  const Case cases[] = {
      {"valid", valid + valid_hash, std::nullopt},
      {"upper-case hash", valid + upper_hash, E::BadSignature},
      {"short hash", valid + valid_hash.substr(2), E::BadSignature},
      {"tampered", "auth_date=1700000001" + valid.substr(20) + valid_hash, E::BadSignature},
      {"blank secret", valid + valid_hash, E::SecretNotConfigured, 0, kNow, " \t"},
      {"secret with blanks", user_id_5 + "ee8e869f20ffd495b3011958cd6fa095386b1a79a3d58d6dfe4aaf71551751d9",
       std::nullopt, 0, kNow, " s3cret "},
      {"blank text", "  \n", E::Empty},
      {"no hash", "auth_date=1", E::MissingHash},
      {"empty hash", "hash=&auth_date=1", E::MissingHash},
      {"only hash", "hash=0cb3d2ae7849174e18a1a7aaadf76c7fe6875ca4c07111994ca2b9e90d4bbaf6", E::Malformed},
      {"two hashes, gaps, bare key",
       "hash=7e4a9cce2f426d79b318edf32baf2a627f7b0b4f3980a95e518bf43d966bc8bb&a&&hash=x&auth_date=1700000000&"
       "user_"
       "id=5&",
       std::nullopt},
      {"decoding",
       "note=a+b%2Bc%zz&" + user_id_5 + "de886cf88e030a1cebc453c0a66155408092ff8358c974c54eff7b649dc6c9a9",
       std::nullopt},
      {"incomplete utf-8", "note=%C3&" + user_id_5 + "00", E::Malformed},
      {"max age one day", valid + valid_hash, std::nullopt, 0, kNow + 86'400},
      {"one day and a second", valid + valid_hash, E::Expired, -3, kNow + 86'401},
      {"own max age", valid + valid_hash, E::Expired, 10, kNow + 11},
      {"future date", valid + valid_hash, std::nullopt, 10, kNow - 1'000},
      {"auth_date with blanks",
       "auth_date=+1700000000+&user_id=5&hash="
       "977197872437334665fccc4d2fb94ff166be406013285d908f7257672c8e9ece",
       std::nullopt},
      {"auth_date with a fraction",
       "auth_date=1700000000.5&user_id=5&hash="
       "deb572737e581b55d535da2413d2f7e379535ac36c0e24ffd19ecdb5ba0c6b60",
       E::Malformed},
      {"user id from user",
       "auth_date=1700000000&user=%7B%22id%22%3A42%7D&hash="
       "0244af73305b440136f8f67749f6ba33d6ced55e6df45f2ff479c086407c0dee",
       std::nullopt},
      {"no user id at all",
       "auth_date=1700000000&hash=d23fdc1e0f72eb62d1f026433abe91ead75d59f48cc862083199c91ea884ce54",
       E::Malformed},
      {"uid as a number",
       "auth_date=1700000000&user=%7B%22uid%22%3A5%7D&user_id=5&hash="
       "1ee1bc2b770e53d4a742aa746d150637cf104b78a76b2dc03a57de2cf73e0d75",
       E::Malformed},
      {"user not JSON",
       "auth_date=1700000000&user=nope&user_id=5&hash="
       "48363d99f3dc45173a08ffe7c3e21f4ace7403323b419a111d884d5148ec8856",
       E::Malformed},
      {"user empty",
       "auth_date=1700000000&user=&user_id=5&hash="
       "ba515ec76d68ed882696bab0d4d3599937197cc2bbcebb594daa83a841e99a6e",
       std::nullopt},
      {"dapp id of letters",
       "auth_date=1700000000&dapp_id=abc&user_id=5&hash="
       "6f06cd1c6c9a89611187fa5104b511f316e139eabd3b9f6c0deb4d3cbbba7c8c",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = verify_init_data(c.init_data, c.secret, c.max_age, c.now);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(init_data_error_text(result.error()), init_data_error_text(*c.error)) << c.name;
    } else {
      // The streamed message is built only when the expectation fails. So result.error() is read
      // only when the result is not ok.
      EXPECT_TRUE(result.ok()) << c.name << ": " << init_data_error_text(result.error());
    }
  }
}

TEST(InitData, ReadsTheFields) {
  auto result = verify_init_data(
      "auth_date=1700000000&query_id=q1&user=%7B%22id%22%3A42%2C%22im_id%22%3A%22im42%22%2C%22nickname%22%3A%"
      "22Ada+"
      "L%22%2C%22avatar%22%3A%22a.png%22%7D&dapp_id=7&hash="
      "bef3b71d60c6a52e0cbb854a084df09a6526edddff5edb86df5fb8cd3c51c745",
      kSecret, 0, kNow);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().user_id, 42);
  EXPECT_EQ(result.value().dapp_id, 7);
  EXPECT_EQ(result.value().auth_date, kNow);
  EXPECT_EQ(result.value().query_id, "q1");
  EXPECT_EQ(result.value().user.im_id, "im42");
  EXPECT_EQ(result.value().user.nickname, "Ada L");
  EXPECT_EQ(result.value().user.avatar, "a.png");
  auto letters = verify_init_data(
      "auth_date=1700000000&dapp_id=abc&user_id=5&hash="
      "6f06cd1c6c9a89611187fa5104b511f316e139eabd3b9f6c0deb4d3cbbba7c8c",
      kSecret, 0, kNow);
  // A dapp_id made of letters reads as 0 instead of making the text Malformed.
  EXPECT_EQ(letters.value().dapp_id, 0);
  EXPECT_EQ(letters.value().user_id, 5);
}

TEST(InitData, TheFirstFailingStepDecides) {
  // Both a wrong signature and no auth_date: the signature is checked first.
  auto result = verify_init_data("user_id=5&hash=ab", kSecret, 0, kNow);
  // The text has both a wrong signature and no auth_date, and BadSignature is expected. So the
  // signature is checked before the fields.
  EXPECT_EQ(result.error(), InitDataError::BadSignature);
  // Another key label gives another signing key.
  auto other_label = verify_init_data(
      "auth_date=1700000000&dapp_id=abc&user_id=5&hash="
      "6f06cd1c6c9a89611187fa5104b511f316e139eabd3b9f6c0deb4d3cbbba7c8c",
      kSecret, 0, kNow, "OtherLabel!");
  // The last argument replaces the key label. The same text then fails, because its hash was made
  // with the other signing key.
  EXPECT_EQ(other_label.error(), InitDataError::BadSignature);
}

}  // namespace
}  // namespace zelquin::auth
