#pragma once

#include <string>

#include "zelquin_auth/config.hpp"
#include "zelquin_auth/request.hpp"

namespace zelquin::auth {

// The QR payload the phone scans: {"type":"desktoplogin","content":{"uuid":…}}, the uuid JSON-escaped.
std::string desktop_login_qr_content(const std::string& uuid);

// Maps a poll reply's status code to "pending", "confirmed", "consumed" or "expired".
const char* desktop_login_status(int64_t status);

// LoginPollResult {status, expireAt, login}: `login` null unless credentials are given.
OrderedJson login_poll_result(std::string_view status, int64_t expire_at, const LoginCreds* login);

}  // namespace zelquin::auth
