// Through real libcurl: time limits, refused schemes, and the sign-in flows against the devserver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/tests/loopback_listener.hpp"
#include "platform/tests/fake_env.hpp"
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/initdata.hpp"

namespace zelquin::auth {
namespace {

// Uses real libcurl with the given time limit, while the environment comes from fake_env.
AuthConfig curl_config(std::map<std::string, std::string> env, std::chrono::milliseconds limit) {
  Services services = default_services();
  services.time_limit = limit;
  return AuthConfig::from_env(platform::testing::fake_env(std::move(env)), services);
}

TEST(Curl, TheTimeLimitEndsASilentServer) {
  // Connections wait in the kernel's backlog and are never answered.
  http::testing::LoopbackListener silent;
  auto config = curl_config({}, std::chrono::milliseconds(200));
  auto result = zelquin_api_post(config, silent.origin(), "t", "/p", nullptr);
  ASSERT_FALSE(result.ok());
  // The limit ends the call as a transport failure whose libcurl message mentions "timed out".
  EXPECT_EQ(result.error().rfind("api: transport: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
}

TEST(Curl, OnlyHttpAndHttpsWithoutSchemeGuessing) {
  auto config = curl_config({}, std::chrono::milliseconds(2'000));
  // Non-HTTP schemes, and an address with no scheme at all, fail at the transport layer instead of
  // being sent as HTTP.
  for (const char* base : {"ftp://127.0.0.1:1", "file://", "dict://127.0.0.1:1", "127.0.0.1:1"}) {
    auto result = desktop_login_poll(config, base, "u", "s");
    ASSERT_FALSE(result.ok()) << base;
    EXPECT_EQ(result.error().rfind("desktop_login: transport: ", 0), 0u) << result.error();
  }
}

// The devserver (web/devserver) started for one test on a free port, stopped with its process group.
class DevServer {
 public:
  explicit DevServer(const std::map<std::string, std::string>& env) {
    const std::filesystem::path root = ZELQUIN_SOURCE_DIR;
    int out[2];
    // If the pipe cannot be made, pid_ stays -1 and url_ stays empty, which the tests' first
    // assertion reports.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child: it gets its own process group so the destructor can signal npx and everything
    // it starts, stdout goes into the pipe, and the env is applied before exec. Exit code 127
    // marks a failed exec.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::chdir((root / "web").c_str());
      ::execlp("npx", "npx", "tsx", "devserver/src/main.ts", "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    // Wait at most 60 seconds for the line that names the address.
    pollfd ready{out[0], POLLIN, 0};
    char line[512];
    // Each line is awaited for up to 60 seconds. The loop also ends if the child closes its output
    // before printing the marker, which leaves url_ empty.
    while (output_ && ::poll(&ready, 1, 60'000) > 0 && std::fgets(line, sizeof line, output_)) {
      const std::string text = line;
      const std::string marker = "devserver listening on ";
      if (auto at = text.find(marker); at != std::string::npos) {
        url_ = text.substr(at + marker.size());
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        break;
      }
    }
  }
  // A negative pid signals the whole process group; waitpid then reaps the direct child.
  ~DevServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  const std::string& url() const { return url_; }

  // POSTs a JSON body the way the phone page does.
  Result<HttpResponse> post(const std::string& path, const Json& body) const {
    // Posts without operationID or any auth header, unlike post_json.
    auto client = curl_client_factory()(std::chrono::milliseconds(5'000));
    return client.value()->post({url_ + path, {{"Content-Type", "application/json"}}, body.dump()});
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  std::string url_;
};

TEST(Devserver, DesktopLoginConfirmedOnThePhoneGivesTheCredentials) {
  DevServer server({});
  ASSERT_FALSE(server.url().empty()) << "the devserver did not start (npm ci in web/?)";
  // The trailing slash on the base checks that the commands trim it before appending paths.
  auto config = curl_config({{"ZELQUIN_API_BASE_URL", server.url() + "/"}}, std::chrono::milliseconds(5'000));

  auto session = desktop_login_create(config, std::nullopt, 3, "desk-1", "Linux", "0.2.26");
  ASSERT_TRUE(session.ok()) << session.error();
  const std::string uuid = session.value()["uuid"];
  const std::string poll_secret = session.value()["pollSecret"];
  // qrContent is itself a JSON string whose content.uuid is the session's uuid.
  EXPECT_EQ(Json::parse(session.value()["qrContent"].get<std::string>())["content"]["uuid"], uuid);

  auto pending = desktop_login_poll(config, std::nullopt, uuid, poll_secret);
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(pending.value()["status"], "pending");
  // A poll with the wrong poll secret fails instead of reporting a status.
  EXPECT_FALSE(desktop_login_poll(config, std::nullopt, uuid, "wrong").ok());

  auto confirmed_on_phone = server.post("/phone/confirm", {{"uuid", uuid}, {"userID", "1002"}});
  ASSERT_TRUE(confirmed_on_phone.ok()) << confirmed_on_phone.error();
  ASSERT_EQ(confirmed_on_phone.value().status, 200) << confirmed_on_phone.value().body;

  auto confirmed = desktop_login_poll(config, std::nullopt, uuid, poll_secret);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_EQ(confirmed.value()["status"], "confirmed");
  const auto& login = confirmed.value()["login"];
  EXPECT_EQ(login["userID"], "1002");
  EXPECT_FALSE(login["imToken"].get<std::string>().empty());
  const std::string platform_token = login["zelquinToken"];
  // A third poll after the confirmation reports "consumed", so the credentials are handed out only
  // once.
  EXPECT_EQ(desktop_login_poll(config, std::nullopt, uuid, poll_secret).value()["status"], "consumed");

  // The platform token the login gave works for the authenticated calls.
  auto rows = zelquin_search_users(config, std::nullopt, platform_token, "ad", std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0]["nickname"], "Ada");
  EXPECT_FALSE(zelquin_search_users(config, std::nullopt, "not-a-token", "ad", std::nullopt).ok());
  config.set_device_id("desk-1");
  // With X-Device-ID set to desk-1, the platform token asks to move the session to desk-2.
  auto moved = zelquin_api_post(config, std::nullopt, platform_token, "/auth/session/device",
                                {{"deviceID", "desk-2"}});
  EXPECT_TRUE(moved.ok()) << moved.error();
}

TEST(Devserver, DappQrLoginWithSignedRequestsAndInitData) {
  // Server and client share this dapp id and secret, so signed requests and init data verify on
  // both sides.
  const std::map<std::string, std::string> dapp{{"ZELQUIN_DAPP_ID", "7"},
                                                {"ZELQUIN_DAPP_SECRET", "curl-test-secret"}};
  DevServer server(dapp);
  ASSERT_FALSE(server.url().empty()) << "the devserver did not start (npm ci in web/?)";
  auto env = dapp;
  env["ZELQUIN_API_BASE_URL"] = server.url();
  // The IM token is issued by the devserver's own endpoint rather than a separate service.
  env["ZELQUIN_IM_TOKEN_URL"] = server.url() + "/im_token/issue";
  auto config = curl_config(env, std::chrono::milliseconds(5'000));

  auto created = zelquin_qr_create(config, 60);
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string token = created.value()["sessionToken"];
  EXPECT_EQ(zelquin_qr_poll(config, token).value()["status"], "pending");

  auto confirmed_on_phone = server.post("/phone/confirm", {{"sessionToken", token}, {"userID", "1003"}});
  ASSERT_TRUE(confirmed_on_phone.ok());
  ASSERT_EQ(confirmed_on_phone.value().status, 200) << confirmed_on_phone.value().body;

  auto polled = zelquin_qr_poll(config, token);
  ASSERT_TRUE(polled.ok()) << polled.error();
  EXPECT_EQ(polled.value()["status"], "confirmed");
  EXPECT_EQ(polled.value()["login"]["userID"], "1003");
  // The non-ASCII nickname checks that UTF-8 survives from the init data to the credentials.
  EXPECT_EQ(polled.value()["login"]["nickname"], "李雷");

  // Concurrent calls share the dapp client's one HTTP client and its connections.
  std::vector<std::thread> callers;
  std::atomic<int> created_ok = 0;
  // Eight threads each create four sessions, so all 32 creates must succeed.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 4; ++k) created_ok += zelquin_qr_create(config, 60).ok() ? 1 : 0;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(created_ok, 32);

  // A client with another secret is refused by the devserver's signature check.
  env["ZELQUIN_DAPP_SECRET"] = "wrong";
  auto wrong = curl_config(env, std::chrono::milliseconds(5'000));
  auto refused = zelquin_qr_create(wrong, 60);
  ASSERT_FALSE(refused.ok());
  // A rejected signature comes back with the "zelquindapp: " prefix.
  EXPECT_EQ(refused.error().rfind("zelquindapp: ", 0), 0u);
}

}  // namespace
}  // namespace zelquin::auth
