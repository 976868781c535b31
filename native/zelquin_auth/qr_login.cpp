// Dapp QR login: a signed session at the platform, confirmed by the phone, exchanged for IM credentials.
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/desktop_login.hpp"
#include "zelquin_auth/imtoken.hpp"
#include "zelquin_auth/initdata.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {
namespace {

// Returned by both commands when no dapp client exists and dev mode is off.
constexpr const char* kNotConfigured = "Zelquin QR login is not configured";
// A dev session is reported to expire 120 seconds after the time encoded in its token.
constexpr int64_t kDevSessionSeconds = 120;
// A dev poll reports "confirmed" only once the token's time is more than 5 seconds before now.
constexpr int64_t kDevConfirmAfterSeconds = 5;

// Shared by the platform path and the dev path. The deep link carries the token and dapp id
// through percent_encode, while sessionToken and dappId carry them unchanged.
OrderedJson qr_create_result(const std::string& token, const std::string& dapp_id, int64_t expire_at,
                             bool dev) {
  OrderedJson result = OrderedJson::object();
  result["deepLink"] = "zelquin://auth?token=" + percent_encode(token) + "&dapp=" + percent_encode(dapp_id);
  result["sessionToken"] = token;
  result["dappId"] = dapp_id;
  result["expireAt"] = expire_at;
  result["devMode"] = dev;
  return result;
}

}  // namespace

// With no dapp client and dev mode on, nothing is sent and a token is invented. At now=1700000000
// the token is "dev-1700000000", dappId is "0" and expireAt is 1700000120. zelquin_qr_poll reads
// that number back to decide when to confirm.
CommandResult zelquin_qr_create(const AuthConfig& state, std::optional<int64_t> expireSeconds) {
  if (!state.dapp_client) {
    if (!state.dev_mode) return std::string(kNotConfigured);
    const int64_t now = unix_seconds(state.services.clock());
    return qr_create_result("dev-" + std::to_string(now), "0", now + kDevSessionSeconds, true);
  }
  Json body = Json::object();
  // A missing, zero or negative expireSeconds is left out, so the signed body is an empty object.
  if (expireSeconds && *expireSeconds > 0) body["expireSeconds"] = *expireSeconds;
  auto data = state.dapp_client->signed_post("/dapp/qr/create", body);
  if (!data) return data.error().text();
  std::string token, dapp_id;
  int64_t status = 0, expire_at = 0;
  FieldReader reader(data.value(), "a QrCreateResp object");
  reader.text("sessionToken", token, true)
      .text("dappId", dapp_id)
      .i64("status", status)
      .i64("expireAt", expire_at);
  // Reader failures are wrapped as DappError Kind::Other with code 0, so they are rendered by the
  // same text() as transport and service errors.
  if (!reader.ok()) return DappError{DappError::Kind::Other, 0, reader.error()}.text();
  return qr_create_result(token, dapp_id, expire_at, false);
}

CommandResult zelquin_qr_poll(const AuthConfig& state, const std::string& sessionToken) {
  if (!state.dapp_client) {
    if (!state.dev_mode) return std::string(kNotConfigured);
    const std::string_view token = sessionToken;
    // A token without the "dev-" prefix, or with an unparsable number, gives issued 0. For example
    // "abc" gives 0, which is far before now, so it is confirmed at once with expireAt 120.
    const int64_t issued = token.rfind("dev-", 0) == 0 ? parse_i64(token.substr(4)).value_or(0) : 0;
    const int64_t now = unix_seconds(state.services.clock());
    // Written so that no token, however large or small its number, overflows.
    const auto expire_at = static_cast<int64_t>(static_cast<uint64_t>(issued) + kDevSessionSeconds);
    // With issued=1700000000, a poll at now=1700000006 tests 1700000000 < 1700000001 and confirms.
    // At now=1700000005 the test is 1700000000 < 1700000000, which is false, so the poll stays
    // pending.
    if (issued < now - kDevConfirmAfterSeconds) {
      const LoginCreds creds = dev_login_creds();
      return login_poll_result("confirmed", expire_at, &creds);
    }
    return login_poll_result("pending", expire_at, nullptr);
  }
  auto data = state.dapp_client->signed_post("/dapp/qr/status", Json{{"sessionToken", sessionToken}});
  if (!data) return data.error().text();
  int64_t status = 0, expire_at = 0;
  std::string init_data_text;
  FieldReader reader(data.value(), "a QrStatusResp object");
  reader.i64("status", status).text("initData", init_data_text).i64("expireAt", expire_at);
  if (!reader.ok()) return DappError{DappError::Kind::Other, 0, reader.error()}.text();
  // Only status 4 maps to expired and only status 2 goes on to verification; every other value,
  // including a missing one read as 0, is pending.
  if (status == 4) return login_poll_result("expired", expire_at, nullptr);
  if (status != 2) return login_poll_result("pending", expire_at, nullptr);

  // The untrimmed secret, as stored: the issuing service signs with exactly that text.
  auto init_data =
      verify_init_data(init_data_text, state.dapp_secret, 0, unix_seconds(state.services.clock()));
  if (!init_data) return init_data_error_text(init_data.error());
  // An unparsable configured id becomes 0. Either side being 0 skips the comparison, so the
  // mismatch check only applies when both ids are non-zero.
  const auto configured_dapp = parse_i64(state.dapp_id).value_or(0);
  if (configured_dapp != 0 && init_data.value().dapp_id != 0 &&
      configured_dapp != init_data.value().dapp_id) {
    return std::string("zelquin: dapp_id mismatch");
  }
  // The raw init data text is passed alongside its verified record.
  auto creds = issue_im_token(state, init_data_text, init_data.value());
  if (!creds) return creds.error();
  return login_poll_result("confirmed", expire_at, &creds.value());
}

}  // namespace zelquin::auth
