/*
 * Implements the scripted transport. Each client that services() builds appends every request to
 * the shared `sent` list and answers with the front of `replies`, or with a default Reply once
 * that queue is empty. Each time services() is asked for a client, it records the time limit it
 * was given. The clock it hands out reads the `now` field, so a test can move time between calls.
 */
#include "fake_http.hpp"

#include "platform/tests/fake_env.hpp"

namespace zelquin::auth::testing {
namespace {

class FakeClient final : public HttpClient {
 public:
  explicit FakeClient(FakeHttp& fake) : fake_(fake) {}

 protected:
  Result<HttpResponse> perform(const HttpRequest& request) override {
    fake_.sent.push_back(request);
    FakeHttp::Reply reply;
    // An empty queue leaves `reply` at its defaults, which is status 200 with an errCode 0 body,
    // so unscripted calls still succeed.
    if (!fake_.replies.empty()) {
      reply = fake_.replies.front();
      fake_.replies.pop_front();
    }
    if (reply.transport_error) return std::string(*reply.transport_error);
    return HttpResponse{reply.status, reply.body};
  }

 private:
  FakeHttp& fake_;
};

}  // namespace

Services FakeHttp::services() {
  return Services{[this](std::chrono::milliseconds limit) -> Result<std::shared_ptr<HttpClient>> {
                    limits.push_back(limit);
                    return std::shared_ptr<HttpClient>(std::make_shared<FakeClient>(*this));
                  },
                  [this] { return now; }, std::chrono::milliseconds(15'000)};
}

AuthConfig FakeHttp::config(const std::map<std::string, std::string>& env) {
  return AuthConfig::from_env(platform::testing::fake_env(env), services());
}

// Only the most recent request is searched. The first header whose name matches exactly is
// returned.
std::optional<std::string> FakeHttp::header(const std::string& name) const {
  if (sent.empty()) return std::nullopt;
  for (const auto& [key, value] : sent.back().headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace zelquin::auth::testing
