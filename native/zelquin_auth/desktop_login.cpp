/*
 * Runs the two-step desktop QR login against the API. create posts the device details and answers
 * a session with the uuid, poll secret, expiry and the QR payload to show. poll posts the uuid and
 * secret back, maps the reply's numeric status to a word, and attaches credentials only when it is
 * confirmed. Both go through one POST helper that sends no auth headers, and every error carries
 * the "desktop_login: " prefix.
 */
#include "zelquin_auth/desktop_login.hpp"

#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {
namespace {

constexpr std::string_view kDesktopLoginPrefix = "desktop_login: ";

// The one POST both commands share: no token or device header.
Result<Json, CallError> desktop_login_post(const AuthConfig& state,
                                           const std::optional<std::string>& apiBaseUrl, const char* path,
                                           const Json& body) {
  // The per-call base override is resolved against the settings before the path is appended;
  // "request failed" is the message used when the reply's error message is empty.
  return post_json(state.services, call_base(state, apiBaseUrl) + path, {}, to_compact(body),
                   "request failed");
}

}  // namespace

std::string desktop_login_qr_content(const std::string& uuid) {
  // The uuid is escaped as a JSON string: a reply cannot change the payload's shape.
  return R"({"type":"desktoplogin","content":{"uuid":)" + to_compact(Json(uuid)) + "}}";
}

// Any code other than 1, 2 or 3 reads as "pending", including 0, which poll keeps when the reply
// has no status.
const char* desktop_login_status(int64_t status) {
  switch (status) {
    case 1:
      return "confirmed";
    case 2:
      return "consumed";
    case 3:
      return "expired";
    default:
      return "pending";
  }
}

OrderedJson login_poll_result(std::string_view status, int64_t expire_at, const LoginCreds* login) {
  OrderedJson result = OrderedJson::object();
  result["status"] = status;
  result["expireAt"] = expire_at;
  result["login"] = login ? to_json(*login) : OrderedJson(nullptr);
  return result;
}

CommandResult desktop_login_create(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                   int64_t platformId, const std::optional<std::string>& deviceId,
                                   const std::optional<std::string>& deviceModel,
                                   const std::optional<std::string>& appVersion) {
  // Absent optional device fields are sent as empty strings, so the body always has all four keys.
  const Json body = {{"platform", platformId},
                     {"deviceID", deviceId.value_or("")},
                     {"deviceModel", deviceModel.value_or("")},
                     {"appVersion", appVersion.value_or("")}};
  auto data = desktop_login_post(state, apiBaseUrl, "/desktop_login/create", body);
  if (!data) return data.error().text(kDesktopLoginPrefix);
  std::string uuid, poll_secret;
  int64_t expire_at = 0;
  FieldReader reader(data.value(), "a CreateResp object");
  // None of the three fields is required: a reply without a uuid yields an empty uuid and a QR
  // payload with "" in its place, and a missing expireAt reads as 0.
  reader.text("uuid", uuid).text("pollSecret", poll_secret).i64("expireAt", expire_at);
  if (!reader.ok()) return std::string(kDesktopLoginPrefix) + reader.error();
  OrderedJson session = OrderedJson::object();
  session["uuid"] = uuid;
  session["pollSecret"] = poll_secret;
  // For example, uuid "ab" gives {"type":"desktoplogin","content":{"uuid":"ab"}}.
  session["qrContent"] = desktop_login_qr_content(uuid);
  session["expireAt"] = expire_at;
  return session;
}

CommandResult desktop_login_poll(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                 const std::string& uuid, const std::string& pollSecret) {
  const Json body = {{"uuid", uuid}, {"pollSecret", pollSecret}};
  auto data = desktop_login_post(state, apiBaseUrl, "/desktop_login/poll", body);
  if (!data) return data.error().text(kDesktopLoginPrefix);
  int64_t status = 0, expire_at = 0;
  LoginCreds creds;
  FieldReader reader(data.value(), "a PollResp object");
  // The credential fields are optional, so a pending reply that lacks them still parses.
  reader.i64("status", status)
      .text("userID", creds.userID)
      .text("imToken", creds.imToken)
      .text("zelquinToken", creds.zelquinToken)
      .i64("expireAt", expire_at);
  if (!reader.ok()) return std::string(kDesktopLoginPrefix) + reader.error();
  // A confirmed ticket's credentials pass through unchecked; the page signs in with them.
  return login_poll_result(desktop_login_status(status), expire_at, status == 1 ? &creds : nullptr);
}

}  // namespace zelquin::auth
