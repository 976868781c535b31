/*
 * Builds the process-wide sign-in settings from the environment and serves the two synchronous
 * commands. from_env reads each ZELQUIN_ variable through env_or, derives dev mode, then builds
 * the optional dapp client from the base, id and secret it has just read. Only after that are the
 * services moved into the settings. The device id is the one field that changes later; it lives
 * behind a mutex so shared const settings can still update it. resolve_api_base and call_base pick
 * the base address each call goes to.
 */
#include "zelquin_auth/config.hpp"

#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/settings.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {

OrderedJson to_json(const LoginCreds& creds) {
  OrderedJson out = OrderedJson::object();
  out["userID"] = creds.userID;
  out["imToken"] = creds.imToken;
  out["nickname"] = creds.nickname;
  out["faceURL"] = creds.faceURL;
  out["zelquinToken"] = creds.zelquinToken;
  return out;
}

// The reader stops at the first problem, so only the first missing or mistyped field is reported;
// the three optional fields stay empty when absent.
Result<LoginCreds> read_login_creds(const Json& data) {
  LoginCreds creds;
  FieldReader reader(data, "a LoginCreds object");
  reader.text("userID", creds.userID, true)
      .text("imToken", creds.imToken, true)
      .text("nickname", creds.nickname)
      .text("faceURL", creds.faceURL)
      .text("zelquinToken", creds.zelquinToken);
  if (!reader.ok()) return reader.error();
  return creds;
}

LoginCreds dev_login_creds() {
  return LoginCreds{"dev_user_001", settings::kDevImToken, "Dev User", "", settings::kDevZelquinToken};
}

std::string env_or(const platform::EnvReader& env, const char* name, std::string_view fallback) {
  auto value = env(name);
  // A value that is set but not valid UTF-8 falls back just like an unset one; for ZELQUIN_DAPP_ID
  // that fallback is the empty text.
  if (value && platform::is_valid_utf8(*value)) return *value;
  return std::string(fallback);
}

AuthConfig AuthConfig::from_env(const platform::EnvReader& env, Services services) {
  const std::string domain = settings::kDefaultServerDomain;
  AuthConfig config;
  config.api_base_url = env_or(env, "ZELQUIN_API_BASE_URL", "https://api." + domain);
  config.dapp_id = env_or(env, "ZELQUIN_DAPP_ID", "");
  config.dapp_secret = env_or(env, "ZELQUIN_DAPP_SECRET", "");
  config.im_token_url = env_or(env, "ZELQUIN_IM_TOKEN_URL", "");
  config.im_api_url = env_or(env, "ZELQUIN_IM_API_URL", "https://im-api." + domain);
  config.im_ws_url = env_or(env, "ZELQUIN_IM_WS_URL", "wss://ws." + domain);
  // Exactly these three spellings; an unset or non-UTF-8 variable reads as the empty text.
  const std::string dev = env_or(env, "ZELQUIN_DEV_MODE", "");
  config.dev_mode = dev == "true" || dev == "TRUE" || dev == "1";
  // create takes the services by const reference, so this must run before the move on the next
  // line leaves `services` in a moved-from state.
  config.dapp_client = DappClient::create(config.api_base_url, config.dapp_id, config.dapp_secret, services);
  config.services = std::move(services);
  return config;
}

std::string AuthConfig::device_id() const {
  std::lock_guard lock(device_id_->mutex);
  return device_id_->value;
}

void AuthConfig::set_device_id(std::string_view device_id) const {
  std::string trimmed(trim(device_id));
  std::lock_guard lock(device_id_->mutex);
  device_id_->value = std::move(trimmed);
}

std::string resolve_api_base(const std::string& configured, const std::optional<std::string>& api_base_url) {
  // A blank override such as "  " is ignored and the configured base is used; a non-blank one is
  // normalized here.
  if (api_base_url && !trim(*api_base_url).empty()) return normalize_base(*api_base_url);
  return configured;
}

std::string call_base(const AuthConfig& state, const std::optional<std::string>& api_base_url) {
  // Normalizing again also covers the configured address, which from_env stores exactly as read.
  return normalize_base(resolve_api_base(state.api_base_url, api_base_url));
}

CommandResult zelquin_set_device_id(const AuthConfig& state, const std::string& deviceId) {
  // A std::mutex cannot be left poisoned, so storing never fails.
  state.set_device_id(deviceId);
  return OrderedJson(nullptr);
}

CommandResult zelquin_auth_info(const AuthConfig& state) {
  // The dapp id and secret never leave the native side.
  OrderedJson info = OrderedJson::object();
  info["imApiUrl"] = state.im_api_url;
  info["imWsUrl"] = state.im_ws_url;
  info["devMode"] = state.dev_mode;
  // True only when DappClient::create succeeded at start-up.
  info["configured"] = state.dapp_client.has_value();
  return info;
}

}  // namespace zelquin::auth
