#pragma once

#include <string>

#include "zelquin_auth/config.hpp"
#include "zelquin_auth/initdata.hpp"

namespace zelquin::auth {

// Exchanges a verified initData text at the IM-token service for credentials. Errors carry "imtoken: ".
Result<LoginCreds> issue_im_token(const AuthConfig& state, const std::string& init_data_text,
                                  const InitData& init_data);

}  // namespace zelquin::auth
