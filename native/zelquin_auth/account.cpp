/*
 * Signs in with an account. In dev mode it only checks that the password is not blank, then
 * returns the fixed development credentials. Otherwise it posts the login body to the service's
 * /account/login and returns the credentials as JSON. Every failure comes back as text prefixed
 * "account: ".
 */
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/digest.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {
namespace {

constexpr std::string_view kAccountPrefix = "account: ";

}  // namespace

CommandResult zelquin_account_login(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                    const AccountLoginReq& req) {
  if (state.dev_mode) {
    if (trim(req.password).empty()) return std::string("Password required");
    return to_json(dev_login_creds());
  }
  const std::string base = call_base(state, apiBaseUrl);
  // The service expects this key order, not the sorted one.
  OrderedJson body = OrderedJson::object();
  body["areaCode"] = req.areaCode;
  body["account"] = req.account;
  body["phoneNumber"] = req.phoneNumber;
  body["email"] = req.email;
  // The password goes out as its MD5 hex digest, but an empty password stays empty instead of
  // becoming the digest of an empty string.
  body["password"] = req.password.empty() ? std::string() : md5_hex(req.password);
  body["platform"] = req.platformID;
  body["verifyCode"] = req.verifyCode;
  auto data = post_json(state.services, base + "/account/login", {}, to_compact(body), "login failed");
  if (!data) return data.error().text(kAccountPrefix);
  auto creds = read_login_creds(data.value());
  if (!creds) return std::string(kAccountPrefix) + creds.error();
  return to_json(creds.value());
}

}  // namespace zelquin::auth
