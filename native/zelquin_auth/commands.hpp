#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelquin_auth/config.hpp"
#include "zelquin_auth/json_reader.hpp"
#include "zelquin_auth/result.hpp"

// The sign-in commands of the IPC surface: each takes the command's typed arguments and answers its JSON
// result or its error text. The network ones block; the command surface runs them as tasks.
namespace zelquin::auth {

using CommandResult = Result<OrderedJson>;

// The `req` argument of zelquin_account_login.
struct AccountLoginReq {
  std::string account;
  std::string areaCode;
  std::string phoneNumber;
  std::string email;
  std::string password;
  std::string verifyCode;
  int64_t platformID = 0;
};

// Sync commands.
CommandResult zelquin_set_device_id(const AuthConfig& state, const std::string& deviceId);
CommandResult zelquin_auth_info(const AuthConfig& state);

// Task commands.
CommandResult zelquin_account_login(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                    const AccountLoginReq& req);
CommandResult zelquin_search_users(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                   const std::string& token, const std::string& keyword,
                                   std::optional<int64_t> page);
CommandResult zelquin_api_post(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                               const std::string& token, const std::string& path, const Json& body);
CommandResult zelquin_qr_create(const AuthConfig& state, std::optional<int64_t> expireSeconds);
CommandResult zelquin_qr_poll(const AuthConfig& state, const std::string& sessionToken);
CommandResult desktop_login_create(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                   int64_t platformId, const std::optional<std::string>& deviceId,
                                   const std::optional<std::string>& deviceModel,
                                   const std::optional<std::string>& appVersion);
CommandResult desktop_login_poll(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                 const std::string& uuid, const std::string& pollSecret);

}  // namespace zelquin::auth
