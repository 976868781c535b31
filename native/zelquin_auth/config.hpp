#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/paths.hpp"
#include "zelquin_auth/client.hpp"
#include "zelquin_auth/request.hpp"

// The process-wide sign-in settings, read once from the ZELQUIN_ environment at start-up.
namespace zelquin::auth {

// The result of every login path.
struct LoginCreds {
  std::string userID;
  std::string imToken;
  std::string nickname;
  std::string faceURL;
  std::string zelquinToken;
};

// The five keys in their fixed order.
OrderedJson to_json(const LoginCreds& creds);

// Reads `data` as LoginCreds: `userID` and `imToken` required, unknown keys ignored.
Result<LoginCreds> read_login_creds(const Json& data);

// The credentials dev mode answers with (from the build settings).
LoginCreds dev_login_creds();

class AuthConfig {
 public:
  // Reads the environment once; never fails. `services` are what the calls send through.
  static AuthConfig from_env(const platform::EnvReader& env = platform::process_env(),
                             Services services = default_services());

  std::string api_base_url;
  std::string dapp_id;
  std::string dapp_secret;
  std::string im_token_url;
  std::string im_api_url;
  std::string im_ws_url;
  std::optional<DappClient> dapp_client;
  bool dev_mode = false;
  Services services;

  // A copy of the stored device id.
  std::string device_id() const;
  // Stores the id with Unicode white space removed at both ends (an empty result included). The id is the
  // one part of the settings that changes after start-up, hence callable on shared, const settings.
  void set_device_id(std::string_view device_id) const;

 private:
  // Behind a pointer so the settings stay movable; the lock is held only to copy the text in or out.
  struct DeviceIdSlot {
    std::mutex mutex;
    std::string value;
  };
  std::unique_ptr<DeviceIdSlot> device_id_ = std::make_unique<DeviceIdSlot>();
};

// The environment variable's value when it is set and valid UTF-8 (an empty value included), else the
// default.
std::string env_or(const platform::EnvReader& env, const char* name, std::string_view fallback);

// The base address of a call: the trimmed `apiBaseUrl` without trailing slashes when it is given and
// not blank (even when that leaves nothing), else the configured address unchanged.
std::string resolve_api_base(const std::string& configured, const std::optional<std::string>& api_base_url);

// The base address a call goes to: `apiBaseUrl` resolved against the settings' address, then trimmed and
// without trailing slashes.
std::string call_base(const AuthConfig& state, const std::optional<std::string>& api_base_url);

}  // namespace zelquin::auth
