#pragma once

#include <cstdint>
#include <string>

// The two state objects the application manages, and the sign-in request record the command surface reads.
// They are minimal holders until the engine host (native/e2ee) and the sign-in settings (native/zelquin_auth)
// exist; each then replaces its holder here by an alias to the real type.

namespace zelquin::shell {

// The end-to-end-encryption state: will own the engine between `e2ee_new` and `e2ee_free`.
struct EngineHost {};

// The sign-in settings built once from the environment at start.
struct AuthConfig {};

// The `req` argument of `zelquin_account_login`.
struct AccountLoginReq {
  std::string account;
  std::string areaCode;
  std::string phoneNumber;
  std::string email;
  std::string password;
  std::string verifyCode;
  int64_t platformID = 0;
};

}  // namespace zelquin::shell
