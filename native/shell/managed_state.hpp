#pragma once

#include "e2ee/engine_host.hpp"
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/config.hpp"

namespace zelquin::shell {

// The end-to-end-encryption state: owns the engine between `e2ee_new` and `e2ee_free`.
using EngineHost = e2ee::EngineHost;

// The sign-in settings built once from the environment at start.
using AuthConfig = auth::AuthConfig;

// The `req` argument of `zelquin_account_login`.
using AccountLoginReq = auth::AccountLoginReq;

}  // namespace zelquin::shell
