/*
 * Exchanges verified initData for login credentials at the configured IM-token URL. The reply is
 * read as LoginCreds, and an empty nickname or face URL is filled from the initData user. Every
 * error starts with "imtoken: ".
 */
#include "zelquin_auth/imtoken.hpp"

#include "zelquin_auth/text.hpp"

namespace zelquin::auth {
namespace {

constexpr std::string_view kImTokenPrefix = "imtoken: ";

}  // namespace

Result<LoginCreds> issue_im_token(const AuthConfig& state, const std::string& init_data_text,
                                  const InitData& init_data) {
  // A blank URL fails before any request is made.
  if (trim(state.im_token_url).empty())
    return std::string("imtoken: issuance not configured (set ZELQUIN_IM_TOKEN_URL)");
  // The user id is sent as decimal text; for example, 42 becomes "42".
  const Json body = {{"initData", init_data_text},
                     {"imID", init_data.user.im_id},
                     {"userID", std::to_string(init_data.user_id)}};
  // No default message here: an empty errMsg gives the bare prefix.
  auto data = post_json(state.services, state.im_token_url, {}, to_compact(body), "");
  if (!data) return data.error().text(kImTokenPrefix);
  auto creds = read_login_creds(data.value());
  if (!creds) return std::string(kImTokenPrefix) + creds.error();
  if (creds.value().nickname.empty()) creds.value().nickname = init_data.user.nickname;
  if (creds.value().faceURL.empty()) creds.value().faceURL = init_data.user.avatar;
  return creds;
}

}  // namespace zelquin::auth
