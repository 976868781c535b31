#pragma once

#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/config.hpp"

namespace zelquin::shell {

// The end-to-end-encryption state: will own the engine between `e2ee_new` and `e2ee_free`. A minimal
// holder until the engine exists; it then becomes an alias of the engine host.
struct EngineHost {};

// The sign-in settings built once from the environment at start.
using AuthConfig = auth::AuthConfig;

// The `req` argument of `zelquin_account_login`.
using AccountLoginReq = auth::AccountLoginReq;

}  // namespace zelquin::shell
