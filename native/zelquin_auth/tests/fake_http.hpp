#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelquin_auth/config.hpp"
#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth::testing {

// An in-process transport: records what would be sent and answers scripted replies.
struct FakeHttp {
  struct Reply {
    uint16_t status = 200;
    std::string body = R"({"errCode":0})";
    std::optional<std::string> transport_error;
  };

  std::vector<HttpRequest> sent;
  std::vector<std::chrono::milliseconds> limits;  // one per client built
  std::deque<Reply> replies;                      // the default Reply once these run out
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  void reply(std::string body, uint16_t status = 200) { replies.push_back({status, std::move(body), {}}); }
  Services services();
  // The settings as `from_env` builds them from `env` (a missing name is unset), over this transport.
  AuthConfig config(const std::map<std::string, std::string>& env = {});
  // Header value by name in the last request, or none.
  std::optional<std::string> header(const std::string& name) const;
};

}  // namespace zelquin::auth::testing
