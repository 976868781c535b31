#include "shell/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zelquin::shell {
namespace {

using json = nlohmann::ordered_json;

struct Fixture {
  AppHandle app{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
  EngineHost host;
  AuthConfig state;
  TaskPool pool{2};

  // Calls the command and waits for its one answer; answers "!" + the rejection text on failure.
  std::string call(CommandSurface& surface, std::string name, Payload payload) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    int answers = 0;
    surface.handle({std::move(name), std::move(payload), [&answer, &answers](Answer a) {
                      ++answers;
                      answer.set_value(std::move(a));
                    }});
    auto got = future.get();
    EXPECT_EQ(answers, 1);
    return got.ok() ? got.value().dump() : "!" + got.error();
  }
};

TEST(Commands, UnknownNamesAreNotFound) {
  Fixture f;
  CommandSurface surface(standard_bodies(), {f.app, f.host, f.state}, f.pool);
  for (const char* name : {"E2EE_NEW", "zelquin_log_line ", "", "plugin:app|version", "zelquin_Log_line"}) {
    CommandCall call{name, json::object(), [](Answer) { FAIL() << "answered"; }};
    EXPECT_FALSE(surface.dispatch_command(call)) << name;
    EXPECT_EQ(f.call(surface, name, json::object()), "!Command " + std::string(name) + " not found");
  }
}

TEST(Commands, BodiesReceiveTypedArgumentsInOrder) {
  Fixture f;
  auto bodies = standard_bodies();
  bodies.e2ee_export = [&](EngineHost& host, const Text& groupId, const Text& label,
                           uint32_t length) -> Answer {
    EXPECT_EQ(&host, &f.host);
    return json{groupId, label, length};
  };
  bodies.e2ee_stage_change = [](EngineHost&, const Text& groupId, const TextList& kps,
                                const U32List& leaves) -> Answer {
    return json{groupId, kps, leaves};
  };
  bodies.desktop_login_create = [&](AuthConfig& state, const OptionalText& base, int64_t platform,
                                    const OptionalText& device, const OptionalText& model,
                                    const OptionalText& version) -> Answer {
    EXPECT_EQ(&state, &f.state);
    return json{base.value_or("-"), platform, device.value_or("-"), model.value_or("-"),
                version.value_or("-")};
  };
  bodies.zelquin_api_post = [](AuthConfig&, const OptionalText&, const Text& token, const Text& path,
                               const json& body) -> Answer {
    return json{token, path, body};
  };
  CommandSurface surface(bodies, {f.app, f.host, f.state}, f.pool);

  EXPECT_EQ(
      f.call(surface, "e2ee_export", json{{"groupId", "g"}, {"label", "l"}, {"length", 32}, {"extra", 1}}),
      R"(["g","l",32])");
  EXPECT_EQ(f.call(surface, "e2ee_stage_change",
                   json{{"groupId", "g"}, {"keyPackages", {"a"}}, {"leafIndexes", {1, 2}}}),
            R"(["g",["a"],[1,2]])");
  EXPECT_EQ(f.call(surface, "desktop_login_create", json{{"platformId", 3}, {"apiBaseUrl", nullptr}}),
            R"(["-",3,"-","-","-"])");
  EXPECT_EQ(
      f.call(surface, "desktop_login_create", json{{"deviceId", "d"}}),
      "!invalid args `platformId` for command `desktop_login_create`: command desktop_login_create missing "
      "required key platformId");
  EXPECT_EQ(f.call(surface, "zelquin_api_post", json{{"token", "t"}, {"path", "/p"}, {"body", nullptr}}),
            R"(["t","/p",null])");
}

TEST(Commands, FirstFailingArgumentStopsTheCall) {
  Fixture f;
  auto bodies = standard_bodies();
  int ran = 0;
  bodies.e2ee_export = [&](EngineHost&, const Text&, const Text&, uint32_t) -> Answer {
    ++ran;
    return json(nullptr);
  };
  CommandSurface surface(bodies, {f.app, f.host, f.state}, f.pool);
  // Both `label` and `length` are wrong: the earlier key in the table is the one named.
  EXPECT_EQ(
      f.call(surface, "e2ee_export", json{{"groupId", "g"}, {"length", "x"}}),
      "!invalid args `label` for command `e2ee_export`: command e2ee_export missing required key label");
  EXPECT_EQ(ran, 0);
}

TEST(Commands, NetworkCommandsAnswerFromThePool) {
  Fixture f;
  auto bodies = standard_bodies();
  std::promise<void> release;
  auto released = release.get_future().share();
  bodies.zelquin_qr_poll = [released](AuthConfig&, const Text& token) -> Answer {
    released.wait();
    return json(token + "@" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  };
  CommandSurface surface(bodies, {f.app, f.host, f.state}, f.pool);
  std::promise<Answer> answer;
  CommandCall call{"zelquin_qr_poll", json{{"sessionToken", "s"}},
                   [&](Answer a) { answer.set_value(std::move(a)); }};
  // dispatch_command returns while the body is still blocked, so the body cannot be running inline.
  EXPECT_TRUE(surface.dispatch_command(call));
  release.set_value();
  auto got = answer.get_future().get();
  ASSERT_TRUE(got.ok());
  const auto caller = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  EXPECT_NE(got.value().get<std::string>(), "s@" + caller);
  // Argument errors of a task command also come back through the task.
  EXPECT_EQ(f.call(surface, "zelquin_qr_poll", json::object()),
            "!invalid args `sessionToken` for command `zelquin_qr_poll`: command zelquin_qr_poll missing "
            "required key "
            "sessionToken");
}

TEST(Commands, MissingModulesAnswerAnErrorAfterTheirArguments) {
  Fixture f;
  CommandSurface surface(standard_bodies(), {f.app, f.host, f.state}, f.pool);
  EXPECT_EQ(f.call(surface, "e2ee_free", json::object()), "!" + std::string(kEngineMissing));
  EXPECT_EQ(f.call(surface, "zelquin_auth_info", json::object()), "!" + std::string(kSignInMissing));
  EXPECT_EQ(f.call(surface, "set_unread_badge", json{{"count", 0}}), "!" + std::string(kBadgeMissing));
  EXPECT_EQ(
      f.call(surface, "set_unread_badge", json{{"count", -1}}),
      "!invalid args `count` for command `set_unread_badge`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(f.call(surface, "zelquin_api_post", json{{"token", "t"}, {"path", "/p"}, {"body", 1}}),
            "!" + std::string(kSignInMissing));
}

}  // namespace
}  // namespace zelquin::shell
