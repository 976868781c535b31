#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelquin_auth/result.hpp"

// Checks the signed initData text a confirmed dapp QR login carries, and reads its fields.
namespace zelquin::auth {

struct InitDataUser {
  int64_t id = 0;
  std::string uid;
  std::string im_id;
  std::string nickname;
  std::string avatar;
  std::string language_code;
};

struct InitData {
  InitDataUser user;
  std::string query_id;
  int64_t user_id = 0;
  int64_t dapp_id = 0;
  int64_t auth_date = 0;
};

enum class InitDataError {
  SecretNotConfigured,
  Empty,
  MissingHash,
  BadSignature,
  Expired,
  Malformed,
};

// The error's text, as the caller reports it.
std::string init_data_error_text(InitDataError error);

// `max_age` below 1 means one day. `key_label` is the HMAC key the signing key is derived with; it must be
// the issuing service's (the build setting by default).
Result<InitData, InitDataError> verify_init_data(std::string_view init_data, std::string_view dapp_secret,
                                                 int64_t max_age, int64_t now);
Result<InitData, InitDataError> verify_init_data(std::string_view init_data, std::string_view dapp_secret,
                                                 int64_t max_age, int64_t now, std::string_view key_label);

}  // namespace zelquin::auth
