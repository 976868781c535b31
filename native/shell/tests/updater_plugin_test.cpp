// The updater's commands against a local HTTPS server whose certificate the test makes with `openssl`,
// serving a release document and a file signed with keys the test makes with `minisign`.
#include "shell/updater_plugin.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "app/tests/signing_folder.hpp"
#include "shell/tests/fake_desktop.hpp"

namespace zelquin::shell {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using app::testing::read_file;

// Truncates any existing file, so a later call replaces the bytes served or installed.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The test's HTTPS server (tests/https_server.py) over one folder, stopped with the test.
class HttpsServer {
 public:
  // The child runs the Python server with its stdout on the pipe. The parent reads the first line,
  // "listening on <port>", and builds origin_ from it. On any failure origin_ stays empty, and
  // SetUp asserts on that. If exec fails, the child leaves through _exit(127) instead of returning
  // into the test.
  HttpsServer(const fs::path& folder, const fs::path& cert, const fs::path& key) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(ZELQUIN_SHELL_TESTS) + "/https_server.py";
      ::execlp("python3", "python3", script.c_str(), folder.c_str(), cert.c_str(), key.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    // Waits at most 20 seconds for the first line, so a server that never starts cannot hang the
    // test.
    pollfd ready{out[0], POLLIN, 0};
    char line[128];
    unsigned port = 0;
    if (output_ && ::poll(&ready, 1, 20'000) > 0 && std::fgets(line, sizeof line, output_) &&
        std::sscanf(line, "listening on %u", &port) == 1) {
      origin_ = "https://127.0.0.1:" + std::to_string(port);
    }
  }
  // SIGTERM followed by waitpid stops and reaps the child before the fixture's folder is removed.
  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  const std::string& origin() const { return origin_; }

 private:
  // It stays -1 when pipe or fork fails, and the pid_ > 0 test then avoids kill(-1), which would
  // signal every process the user may signal.
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  std::string origin_;
};

// What a call ended with: the answer it resolved with, or the restart the plugin asked for.
struct Ending {
  // Set by the restart callback; in that case answer stays empty.
  bool restarted = false;
  std::optional<Answer> answer;
};

class UpdaterPluginTest : public app::testing::SigningFolder {
 protected:
  void SetUp() override {
    SigningFolder::SetUp();
    fs::create_directories(folder_ / "www" / "app");
    fs::create_directories(folder_ / "installed");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.crt");
    // The program is large enough that the download is reported as Progress pieces between Started
    // and Finished.
    new_program_ = "#!/bin/sh\necho new build\n" + std::string(300'000, '#');
    write_file(folder_ / "www" / "program", new_program_);
    // The installed file holds "old build" so that failing installs can be checked to leave it
    // untouched.
    write_file(program(), "old build");
    server_ = std::make_unique<HttpsServer>(folder_ / "www", folder_ / "server.crt", folder_ / "server.key");
    // Stops the test at once if the server printed no port.
    ASSERT_FALSE(server_->origin().empty()) << "the HTTPS test server did not start";
  }
  void TearDown() override {
    // The server is stopped before the base fixture tears down the folder it serves.
    server_.reset();
    SigningFolder::TearDown();
  }

  fs::path program() const { return folder_ / "installed" / "zelquin"; }

  // Signs the served program and publishes a release document naming `version` that points at it.
  void publish(const std::string& version, const std::string& trusted_comment,
               const std::string& key = "key") {
    // The trusted comment carries the version that an install checks against the release document.
    const auto signature = sign_file("www/program", "", trusted_comment, key);
    const json manifest = {
        {"version", version},
        {"notes", "Faster start."},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_->origin() + "/program"}, {"signature", signature}}}}}};
    write_file(folder_ / "www" / "app" / "latest.json", manifest.dump());
  }

  std::unique_ptr<UpdaterPlugin> plugin(const std::string& endpoint_path, bool trust_test_ca = true) {
    // With a current version of "0.2.26", a published "0.2.27" counts as an update, while "0.2.26"
    // yields a null answer.
    app::UpdaterConfig config{
        {server_->origin() + endpoint_path}, pubkey(), "0.2.26", "linux", "x86_64", "bin",
        {"linux-x86_64-bin", "linux-x86_64"}};
    // Without the test CA the transport trusts only the system store, which cannot verify the
    // self-signed certificate.
    auto ca = trust_test_ca ? std::optional<fs::path>(folder_ / "server.crt") : std::nullopt;
    return std::make_unique<UpdaterPlugin>(desktop_, pool_, std::move(config), curl_updater_transport(ca),
                                           program(), [this] {
                                             ending_.set_value({true, std::nullopt});
                                           });
  }

  // Runs one command and waits for its answer or for the restart.
  template <typename Command>
  Ending call(Command command) {
    // A promise can be set only once, so each call needs a fresh one; setting a used promise again
    // would throw std::future_error.
    ending_ = {};
    auto ended = ending_.get_future();
    command([this](Answer answer) { ending_.set_value({false, std::move(answer)}); });
    // After a 60-second wait the call returns an empty Ending, with no answer and no restart,
    // which the tests' assertions reject.
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
    return ended.get();
  }

  Ending check(UpdaterPlugin& updater) {
    return call([&](auto resolve) {
      updater.check({{"headers", {{"Cache-Control", "no-cache"}}}}, resolve);
    });
  }

  Ending install(UpdaterPlugin& updater, uint64_t rid) {
    return call([&](auto resolve) {
      // "__CHANNEL__:7" names channel 7, whose scripts channel_messages reads back.
      updater.download_and_install({{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, resolve);
    });
  }

  // The messages the page's channel 7 received, in order.
  std::vector<nlohmann::json> channel_messages() const {
    std::vector<nlohmann::json> messages;
    // A script such as runCallback(7,{"event":"Finished"}); yields the JSON between
    // "runCallback(7," and the last ");", here {"event":"Finished"}.
    const std::string call = "runCallback(7,";
    for (const auto& script : desktop_.scripts) {
      const auto at = script.find(call);
      if (at == std::string::npos) continue;
      const auto start = at + call.size();
      messages.push_back(nlohmann::json::parse(script.substr(start, script.rfind(");") - start)));
    }
    return messages;
  }

  std::string new_program_;
  std::unique_ptr<HttpsServer> server_;
  FakeDesktop desktop_;
  std::promise<Ending> ending_;
  TaskPool pool_{1};
};

TEST_F(UpdaterPluginTest, CheckThenInstallReplacesTheProgramAndRestarts) {
  publish("0.2.27", "timestamp:1\tversion:0.2.27");
  auto updater = plugin("/app/latest.json");
  const auto checked = check(*updater);
  ASSERT_TRUE(checked.answer && checked.answer->ok())
      << (checked.answer ? checked.answer->error() : "no answer");
  const auto& metadata = checked.answer->value();
  EXPECT_EQ(metadata["version"], "0.2.27");
  EXPECT_EQ(metadata["currentVersion"], "0.2.26");
  EXPECT_EQ(metadata["body"], "Faster start.");
  EXPECT_EQ(metadata["date"], "2026-12-01T10:00:00Z");
  // Both sides are reparsed as unordered nlohmann::json, so the comparison does not depend on key
  // order.
  EXPECT_EQ(nlohmann::json::parse(metadata["rawJson"].dump()),
            nlohmann::json::parse(read_file(folder_ / "www" / "app" / "latest.json")));
  const auto rid = metadata["rid"].get<uint64_t>();

  const auto installed = install(*updater, rid);
  ASSERT_TRUE(installed.restarted) << (installed.answer ? installed.answer->error() : "no answer");
  EXPECT_EQ(read_file(program()), new_program_);
  // The replaced file must keep its owner-execute bit.
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Started with the length, the pieces adding up to it, Finished last.
  const auto messages = channel_messages();
  // At least three messages: Started, one Progress or more, then Finished.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(),
            (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", new_program_.size()}}}}));
  EXPECT_EQ(messages.back(), (nlohmann::json{{"event", "Finished"}}));
  size_t received = 0;
  // Every message between the first and the last is Progress, and their chunkLength values must
  // add up to the whole file.
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["event"], "Progress");
    received += messages[i]["data"]["chunkLength"].get<size_t>();
  }
  EXPECT_EQ(received, new_program_.size());

  // Dropping the pending update makes its id unknown.
  const auto closed = updater->close({{"rid", rid}});
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed.value(), json(nullptr));
  // After close the same rid is unknown, so the install is refused with an answer rather than a
  // restart.
  const auto dropped = install(*updater, rid);
  ASSERT_TRUE(dropped.answer);
  EXPECT_EQ(dropped.answer->error(), "updater: no pending update with id " + std::to_string(rid));
}

TEST_F(UpdaterPluginTest, NoUpdateAndUntrustedServers) {
  struct Case {
    const char* name;
    const char* manifest_version;
    const char* endpoint;
    bool trust_test_ca;
    std::optional<std::string> error_part;  // none: the answer is null
  };
  // "same version" and a 204 status both mean no update and give a null answer; a missing document
  // and an untrusted certificate give errors that contain the listed text.
  const Case cases[] = {
      {"same version", "0.2.26", "/app/latest.json", true, std::nullopt},
      {"status 204", "0.2.27", "/no-content", true, std::nullopt},
      {"missing document", "0.2.27", "/app/missing.json", true,
       "Could not fetch a valid release JSON from the remote"},
      // The system's store does not know the test's authority: the certificate is checked.
      {"certificate not trusted", "0.2.27", "/app/latest.json", false, "certificate"},
  };
  for (const auto& c : cases) {
    // Each case republishes latest.json and makes a new plugin, so no pending update or version
    // carries over from one case to the next.
    publish(c.manifest_version, std::string("version:") + c.manifest_version);
    auto updater = plugin(c.endpoint, c.trust_test_ca);
    const auto checked = check(*updater);
    ASSERT_TRUE(checked.answer) << c.name;
    if (!c.error_part) {
      ASSERT_TRUE(checked.answer->ok()) << c.name << ": " << checked.answer->error();
      EXPECT_EQ(checked.answer->value(), json(nullptr)) << c.name;
    } else {
      ASSERT_FALSE(checked.answer->ok()) << c.name;
      EXPECT_NE(checked.answer->error().find(*c.error_part), std::string::npos)
          << c.name << ": " << checked.answer->error();
    }
  }
}

TEST_F(UpdaterPluginTest, AFileThatDoesNotVerifyIsNeverWritten) {
  struct Case {
    const char* name;
    const char* trusted_comment;
    const char* key;
    bool tamper;  // one byte of the served file changes after signing
    const char* error;
  };
  const Case cases[] = {
      {"tampered file", "version:0.2.27", "key", true,
       "updater: the update file's signature does not verify"},
      {"another key", "version:0.2.27", "other", false,
       "updater: the signature was made with another key than the configured one"},
      {"older signed file", "version:0.2.25", "key", false, "updater: the signed file is not version 0.2.27"},
  };
  for (const auto& c : cases) {
    // The untouched program is written again before each case, because the tampered case changes
    // the served file.
    write_file(folder_ / "www" / "program", new_program_);
    publish("0.2.27", c.trusted_comment, c.key);
    // The flip happens after publish has signed the file, so the served bytes no longer match the
    // signature.
    if (c.tamper) {
      auto bytes = new_program_;
      bytes[bytes.size() / 2] ^= 1;
      write_file(folder_ / "www" / "program", bytes);
    }
    auto updater = plugin("/app/latest.json");
    const auto checked = check(*updater);
    ASSERT_TRUE(checked.answer && checked.answer->ok()) << c.name;
    const auto installed = install(*updater, checked.answer->value()["rid"].get<uint64_t>());
    ASSERT_TRUE(installed.answer) << c.name << (installed.restarted ? ": restarted" : ": no answer");
    EXPECT_EQ(installed.answer->error(), c.error) << c.name;
    // A refused install must leave the old program in place and no temporary file beside it in
    // "installed".
    EXPECT_EQ(read_file(program()), "old build") << c.name;
    for (const auto& entry : fs::directory_iterator(folder_ / "installed"))
      EXPECT_EQ(entry.path(), program()) << c.name << ": left behind";
  }
}

}  // namespace
}  // namespace zelquin::shell
