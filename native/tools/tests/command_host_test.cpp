// The argument rules of the command surface, and its answers to hostile requests, seen from outside
// through the command host.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "mls/codec/mls_message.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string request(const std::string& command, const json& args) {
  return json{{"cmd", command}, {"args", args}}.dump();
}

class CommandHost : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("command-host-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs one host process over the request lines; answers its output lines, parsed.
  std::vector<json> run(const std::vector<std::string>& requests, const std::string& profile = "",
                        const std::string& options = "") {
    {
      std::ofstream in(home_ / "in");
      for (const auto& request : requests) in << request << '\n';
    }
    const std::string command =
        // Sign-in calls point at a scheme the HTTP client refuses, so they fail before anything is sent.
        "env -i HOME='" + home_.string() + "' XDG_DATA_HOME='" + (home_ / "data").string() + "'" +
        " ZELQUIN_API_BASE_URL=ftp://127.0.0.1:9" +
        (profile.empty() ? "" : " ZELQUIN_PROFILE='" + profile + "'") + " " + COMMAND_HOST + " " + options +
        " < '" + (home_ / "in").string() + "' > '" + (home_ / "out").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(home_ / "out");
    std::vector<json> answers;
    for (std::string line; std::getline(out, line);) answers.push_back(json::parse(line));
    return answers;
  }

  struct Watched {
    std::vector<json> answers;
    long peak_kib = 0;  // the host's high-water mark of resident memory (VmHWM)
  };

  // As `run`, over pipes: once every request is answered, and before its input ends, the host's own
  // high-water mark of resident memory is read from /proc.
  Watched run_watched(const std::vector<std::string>& requests, const std::string& profile) {
    std::vector<std::string> environment = {
        "HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
        "ZELQUIN_API_BASE_URL=ftp://127.0.0.1:9", "ZELQUIN_PROFILE=" + profile};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = COMMAND_HOST;
    char* argv[] = {program.data(), nullptr};
    int input[2];
    int output[2];
    Watched watched;
    if (::pipe(input) != 0 || ::pipe(output) != 0) {
      ADD_FAILURE() << "no pipes";
      return watched;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, input[0], 0);
    posix_spawn_file_actions_adddup2(&files, output[1], 1);
    for (const int end : {input[0], input[1], output[0], output[1]})
      posix_spawn_file_actions_addclose(&files, end);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start the command host: " << spawned;
      return watched;
    }
    // Written from another thread: the host answers while it reads.
    std::thread writer([&requests, fd = input[1]] {
      for (const auto& request : requests) {
        const std::string line = request + "\n";
        for (std::size_t done = 0; done < line.size();) {
          const auto wrote = ::write(fd, line.data() + done, line.size() - done);
          if (wrote <= 0) return;
          done += static_cast<std::size_t>(wrote);
        }
      }
    });
    std::FILE* answers = ::fdopen(output[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    while (watched.answers.size() < requests.size() && ::getline(&line, &capacity, answers) > 0)
      watched.answers.push_back(json::parse(line));
    std::free(line);
    writer.join();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string field; status >> field;)
      if (field == "VmHWM:") status >> watched.peak_kib;
    ::close(input[1]);
    std::fclose(answers);
    int exit_status = 0;
    EXPECT_EQ(::waitpid(pid, &exit_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "status " << exit_status;
    return watched;
  }

  // A new device's one key package, from its own profile.
  json key_packages_of(const std::string& user) {
    const auto answers = run({request("e2ee_new", {{"storagePath", "s.mls"}}),
                              request("e2ee_create_credential", {{"userId", user}, {"deviceId", "d"}}),
                              request("e2ee_generate_key_packages", {{"n", 1}})},
                             user);
    return answers.size() == 3 ? answers[2].value("value", json::array()) : json::array();
  }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path home_;
};

std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

TEST_F(CommandHost, ArgumentRules) {
  // A sign-in body that was reached: its module prefix, then the client's refusal of the scheme.
  const auto signin = [](const std::string& module) {
    return module + ": transport: Protocol \"ftp\" not supported or disabled in libcurl";
  };
  const std::string engine = "e2ee: engine closed";
  struct Case {
    std::string request;
    std::string error;  // empty: the call succeeds
  };
  const std::vector<Case> cases = {
      // Names match exactly.
      {R"({"cmd":"Zelquin_log_line","args":{"line":"x"}})", "Command Zelquin_log_line not found"},
      {R"({"cmd":"zelquin_log_line ","args":{"line":"x"}})", "Command zelquin_log_line  not found"},
      // u32: only integers within range; the badge body itself is not in this build.
      {R"({"cmd":"set_unread_badge","args":{"count":1.5}})",
       invalid("count", "set_unread_badge", "invalid type: floating point `1.5`, expected u32")},
      {R"({"cmd":"set_unread_badge","args":{"count":-1}})",
       invalid("count", "set_unread_badge", "invalid value: integer `-1`, expected u32")},
      {R"({"cmd":"set_unread_badge","args":{"count":4294967296}})",
       invalid("count", "set_unread_badge", "invalid value: integer `4294967296`, expected u32")},
      {R"({"cmd":"set_unread_badge","args":{"count":0}})", ""},
      {R"({"cmd":"e2ee_generate_key_packages","args":{"n":"3"}})",
       invalid("n", "e2ee_generate_key_packages", "invalid type: string \"3\", expected u32")},
      // JSON value: null is a value, absence is not.
      {R"({"cmd":"zelquin_api_post","args":{"token":"t","path":"/p"}})", missing("body", "zelquin_api_post")},
      {R"({"cmd":"zelquin_api_post","args":{"token":"t","path":"/p","body":null}})", signin("api")},
      // Optional text: absent and null alike; a number is refused.
      {R"({"cmd":"zelquin_search_users","args":{"token":"t","keyword":"k"}})", signin("usersearch")},
      {R"({"cmd":"zelquin_search_users","args":{"apiBaseUrl":null,"token":"t","keyword":"k","page":null}})",
       signin("usersearch")},
      {R"({"cmd":"zelquin_search_users","args":{"apiBaseUrl":5,"token":"t","keyword":"k"}})",
       invalid("apiBaseUrl", "zelquin_search_users", "invalid type: integer `5`, expected a string or null")},
      {R"({"cmd":"desktop_login_create","args":{}})", missing("platformId", "desktop_login_create")},
      {R"({"cmd":"desktop_login_create","args":{"platformId":3}})", signin("desktop_login")},
      // The first failing key in table order is named; the engine is never reached.
      {R"({"cmd":"e2ee_export","args":{"groupId":"g","length":2}})", missing("label", "e2ee_export")},
      {R"({"cmd":"e2ee_device_identity","args":{}})", ""},
      {R"({"cmd":"e2ee_device_identity","args":{"extra":[1]}})", ""},
      {R"({"cmd":"e2ee_adopt_device_id","args":{}})", missing("deviceId", "e2ee_adopt_device_id")},
      // Text: null counts as present and fails on its type.
      {R"({"cmd":"zelquin_log_line","args":{"line":null}})",
       invalid("line", "zelquin_log_line", "invalid type: null, expected a string")},
      {R"({"cmd":"zelquin_log_line","args":{}})", missing("line", "zelquin_log_line")},
      // A raw bytes payload fails on the first key a command reads; a command that reads none runs.
      {R"({"cmd":"zelquin_log_line","bytes":"\u0001\u0002"})",
       invalid(
           "line", "zelquin_log_line",
           "command zelquin_log_line expected a value for key line but the IPC call used a bytes payload")},
      {R"({"cmd":"e2ee_free","bytes":"\u0001"})", ""},
      {R"({"cmd":"e2ee_generate_key_packages","bytes":"\u0001"})",
       invalid("n", "e2ee_generate_key_packages",
               "command e2ee_generate_key_packages expected a value for key n but the IPC call used a bytes "
               "payload")},
      {R"({"cmd":"e2ee_group_epoch","args":{"groupId":"Zw=="}})", engine},
      {R"({"cmd":"zelquin_account_login","args":{"req":{"account":"a"}}})",
       invalid("req", "zelquin_account_login", "missing field `platformID`")},
      {R"({"cmd":"zelquin_account_login","args":{"req":{"platformID":1}}})", signin("account")},
  };
  std::vector<std::string> requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto request = json::parse(cases[i].request);
    request["id"] = i;  // task commands may answer out of order
    requests.push_back(request.dump());
  }
  const auto answers = run(requests);
  ASSERT_EQ(answers.size(), cases.size());
  std::vector<json> by_id(cases.size());
  for (const auto& answer : answers) by_id.at(answer.at("id").get<size_t>()) = answer;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& answer = by_id[i];
    if (cases[i].error.empty()) {
      EXPECT_EQ(answer["ok"], true) << cases[i].request << " -> " << answer.dump();
    } else {
      EXPECT_EQ(answer["ok"], false) << cases[i].request;
      EXPECT_EQ(answer.value("error", ""), cases[i].error) << cases[i].request;
    }
  }
}

TEST_F(CommandHost, LogLinesLandInTheProfileFolder) {
  const auto answers = run({R"({"cmd":"zelquin_log_line","args":{"line":"first"}})",
                            R"({"cmd":"zelquin_log_line","args":{"line":""}})", "not json",
                            R"({"cmd":"zelquin_log_line","args":{"line":"last"}})"},
                           "  work ");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(answers[2]["ok"], false);
  EXPECT_EQ(read(home_ / "data" / "im.zelquin.desktop" / "profile-work" / "events.log"), "first\n\nlast\n");
  // Without a profile, the application-local data folder itself.
  run({R"({"cmd":"zelquin_log_line","args":{"line":"plain"}})"}, "   ");
  EXPECT_EQ(read(home_ / "data" / "im.zelquin.desktop" / "events.log"), "plain\n");
}

// A GroupInfo for group "g" that names no valid signer; with `blanks`, its ratchet tree is that many blank
// nodes and one leaf (one byte per blank on the wire).
std::string forged_group_info(std::size_t blanks) {
  mls::GroupInfo info;
  info.group_context.group_id = {'g'};
  info.signature = {1, 2, 3};
  if (blanks > 0) {
    mls::RatchetTreeNodes nodes(blanks);
    nodes.emplace_back(mls::Node{mls::LeafNode{}});
    info.extensions.push_back({mls::ExtensionType::ratchet_tree, mls::encode(nodes).value()});
  }
  return zelquin::encode_base64(mls::encode(mls::MLSMessage{mls::ProtocolVersion::mls10, info}).value());
}

TEST_F(CommandHost, HostileRequestsFailAloneAndTheEngineGoesOn) {
  const std::string group = "Zw==";  // "g"
  const json key_packages = key_packages_of("bob");
  ASSERT_EQ(key_packages.size(), 1u);

  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string invalid_input = "e2ee: zelquin-mls error -1: ";
  const std::size_t line_limit = 16 << 20;
  struct Case {
    std::string request;
    std::string error;  // empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {request("e2ee_new", {{"storagePath", "s.mls"}}), ""},
      {request("e2ee_create_credential", {{"userId", "alice"}, {"deviceId", "d"}}), ""},
      {request("e2ee_group_create", {{"groupId", group}, {"keyPackages", key_packages}}), ""},
      // A second create would drop the group's keys.
      {request("e2ee_group_create", {{"groupId", group}, {"keyPackages", key_packages}}),
       invalid_input + "group already exists"},
      {R"({"cmd":"e2ee_group_epoch","id":)" + deep + R"(,"args":{"groupId":"Zw=="}})",
       "command host: request nested deeper than 64 levels"},
      {R"({"cmd":"e2ee_group_epoch","args":{"groupId":"Zw==","extra":)" + deep + "}}",
       "command host: request nested deeper than 64 levels"},
      {request("e2ee_generate_key_packages", {{"n", 4294967295u}}), invalid_input + "too many key packages"},
      {request("e2ee_generate_key_packages", {{"n", 1001}}), invalid_input + "too many key packages"},
      // Refused GroupInfos leave the group as it was.
      {request("e2ee_stage_join", {{"groupId", group}, {"groupInfo", forged_group_info(0)}}),
       "e2ee: zelquin-mls error -3: the GroupInfo carries no ratchet tree"},
      {request("e2ee_stage_join", {{"groupId", group}, {"groupInfo", forged_group_info(4 << 20)}}),
       "e2ee: zelquin-mls error -3: the GroupInfo's signature does not verify"},
      {request("e2ee_stage_join", {{"groupId", group}, {"groupInfo", forged_group_info(9 << 20)}}),
       invalid_input + "MLS input larger than 8388608 bytes"},
      {request("zelquin_log_line", {{"line", std::string(line_limit, 'x')}}),
       "command host: request longer than " + std::to_string(line_limit) + " bytes"},
      {request(std::string(100'000, 'n'), json::object()), "Command " + std::string(64, 'n') + "… not found"},
      {request("e2ee_group_epoch", {{"groupId", group}}), ""},
  };
  std::vector<std::string> requests;
  for (const auto& test_case : cases) requests.push_back(test_case.request);
  // A line limit above the 9 MB GroupInfo, so that it reaches the engine's own bound.
  const auto answers = run(requests, "alice", "--max-request-bytes " + std::to_string(line_limit));
  ASSERT_EQ(answers.size(), cases.size());  // engine commands answer in order
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.substr(0, 100));
    EXPECT_EQ(answers[i].value("error", ""), cases[i].error);
    EXPECT_EQ(answers[i]["ok"], cases[i].error.empty());
  }
  EXPECT_EQ(answers.back()["value"], 1);
  const json welcome = answers[2]["value"]["welcome"];

  // Bob joins; Alice's group, kept through all of the above, opens his message.
  const auto bob = run({request("e2ee_new", {{"storagePath", "s.mls"}}),
                        request("e2ee_group_from_welcome", {{"welcome", welcome}}),
                        request("e2ee_encrypt", {{"groupId", group}, {"plaintext", "aGVsbG8="}})},
                       "bob");
  ASSERT_EQ(bob.size(), 3u);
  ASSERT_EQ(bob[2]["ok"], true) << bob[2].dump();
  const auto alice = run({request("e2ee_new", {{"storagePath", "s.mls"}}),
                          request("e2ee_process", {{"message", bob[2]["value"]}})},
                         "alice");
  ASSERT_EQ(alice.size(), 2u);
  ASSERT_EQ(alice[1]["ok"], true) << alice[1].dump();
  EXPECT_EQ(alice[1]["value"]["plaintext"], "aGVsbG8=");
}

// A list of `count` copies of `item`, as JSON text.
std::string repeated(const std::string& item, std::size_t count) {
  std::string list = "[";
  list.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += item;
  }
  return list + "]";
}

TEST_F(CommandHost, LongAndWideRequestsAreRefusedBeforeTheyAreBuilt) {
  const std::string group = "Zw==";  // "g"
  const json key_packages = key_packages_of("bob");
  ASSERT_EQ(key_packages.size(), 1u);

  const std::size_t line_limit = 16 << 20;  // the default
  const std::string too_long = "command host: request longer than " + std::to_string(line_limit) + " bytes";
  const std::string too_many = "command host: request holds more than 100000 values";
  const auto batch = [&](const std::string& messages) {
    return R"({"cmd":"e2ee_process_batch","args":{"groupId":"Zw==","messages":)" + messages + "}}";
  };
  const auto epoch_with = [&](const std::string& unused) {
    return R"({"cmd":"e2ee_group_epoch","args":{"groupId":"Zw==","unused":)" + unused + "}}";
  };
  std::string many_keys = "{";
  for (int key = 0; key < 200'000; ++key)
    many_keys += (key > 0 ? ",\"" : "\"") + std::to_string(key) + "\":0";
  many_keys += "}";
  // The largest MLS input the engine takes, as one argument.
  const std::string largest_plaintext = zelquin::encode_base64(std::vector<std::uint8_t>(8 << 20, 'x'));

  struct Case {
    std::string name;
    std::string request;
    std::string error;  // empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {"open", request("e2ee_new", {{"storagePath", "s.mls"}}), ""},
      {"credential", request("e2ee_create_credential", {{"userId", "alice"}, {"deviceId", "d"}}), ""},
      {"group", request("e2ee_group_create", {{"groupId", group}, {"keyPackages", key_packages}}), ""},
      {"30 MB: ten million empty messages", batch(repeated("\"\"", 10'000'000)), too_long},
      {"15 MB: five million empty messages", batch(repeated("\"\"", 5'000'000)), too_many},
      {"40 MB: an unused array of twenty million items", epoch_with(repeated("0", 20'000'000)), too_long},
      {"16 MB: an unused array of eight million items", epoch_with(repeated("0", 8'000'000)), too_many},
      {"an unused object of 200,000 keys", epoch_with(many_keys),
       "command host: request has an object of more than 1000 keys"},
      {"a million levels deep", epoch_with(std::string(1'000'000, '[') + std::string(1'000'000, ']')),
       "command host: request nested deeper than 64 levels"},
      // As wide and as long as real requests get: each goes through.
      {"1000 messages, each refused alone", batch(repeated("\"AAAA\"", 1000)), ""},
      {"the largest MLS input",
       request("e2ee_encrypt", {{"groupId", group}, {"plaintext", largest_plaintext}}), ""},
      {"the group after all of them", request("e2ee_group_epoch", {{"groupId", group}}), ""},
  };
  std::vector<std::string> requests;
  for (const auto& test_case : cases) requests.push_back(test_case.request);
  const auto host = run_watched(requests, "alice");
  ASSERT_EQ(host.answers.size(), cases.size());  // engine commands answer in order
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(host.answers[i].value("error", ""), cases[i].error);
    EXPECT_EQ(host.answers[i]["ok"], cases[i].error.empty());
  }
  EXPECT_EQ(host.answers[9]["value"].size(), 1000u);
  EXPECT_EQ(host.answers.back()["value"], 1);
  // Before requests were bounded while parsing, the 30 MB line alone took 2 GB. What stays: a line at the
  // limit, and the largest input with its copies (text, bytes, the message and its base64).
  RecordProperty("peak_kib", std::to_string(host.peak_kib));
  // AddressSanitizer's shadow memory and quarantine of freed blocks add to it (GCC says so with a macro,
  // clang through __has_feature).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ADDRESS_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOST_ADDRESS_SANITIZED
#endif
#ifndef HOST_ADDRESS_SANITIZED
  const long bound_kib = 192 << 10;
  EXPECT_LT(host.peak_kib, bound_kib) << "the host's peak resident memory";
#endif
}

}  // namespace
