#include "shell/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/tests/fake_desktop.hpp"

namespace zelquin::shell {
namespace {

using json = nlohmann::ordered_json;

struct Fixture {
  AppHandle app{[](const char*) -> std::optional<std::string> { return std::nullopt; }, nullptr,
                std::nullopt};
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

std::string this_thread_text() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Network calls and the keyring (whose unlock prompt waits for a person) never hold the caller's thread,
// which in the program is the one that draws the window.
TEST(Commands, CommandsThatMayWaitAnswerFromThePool) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"zelquin_qr_poll", {{"sessionToken", "s"}}},
      {"e2ee_device_identity", json::object()},
      {"e2ee_adopt_device_id", {{"deviceId", "d"}}},
  };
  for (const auto& [name, payload] : cases) {
    Fixture f;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocked = [released](auto&...) -> Answer {
      released.wait();
      return json(this_thread_text());
    };
    auto bodies = standard_bodies();
    bodies.zelquin_qr_poll = blocked;
    bodies.e2ee_device_identity = blocked;
    bodies.e2ee_adopt_device_id = blocked;
    CommandSurface surface(bodies, {f.app, f.host, f.state}, f.pool);
    std::promise<Answer> answer;
    CommandCall call{name, payload, [&](Answer a) { answer.set_value(std::move(a)); }};
    // dispatch_command returns while the body is still blocked, so the body cannot be running inline.
    EXPECT_TRUE(surface.dispatch_command(call)) << name;
    release.set_value();
    auto got = answer.get_future().get();
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_NE(got.value().get<std::string>(), this_thread_text()) << name;
  }
  // Argument errors of a task command also come back through the task.
  Fixture f;
  CommandSurface surface(standard_bodies(), {f.app, f.host, f.state}, f.pool);
  EXPECT_EQ(f.call(surface, "zelquin_qr_poll", json::object()),
            "!invalid args `sessionToken` for command `zelquin_qr_poll`: command zelquin_qr_poll missing "
            "required key "
            "sessionToken");
}

TEST(Commands, StandardBodiesAnswerAfterTheirArguments) {
  Fixture f;
  CommandSurface surface(standard_bodies(), {f.app, f.host, f.state}, f.pool);
  // The engine commands reach the engine host, which has no engine until e2ee_new.
  EXPECT_EQ(f.call(surface, "e2ee_encrypt", json{{"groupId", "Zw=="}, {"plaintext", "aGk="}}),
            "!" + std::string(e2ee::kEngineClosed));
  // Without a desktop (the command host) the badge has nowhere to go and answers null.
  EXPECT_EQ(f.call(surface, "set_unread_badge", json{{"count", 0}}), "null");
  EXPECT_EQ(
      f.call(surface, "set_unread_badge", json{{"count", -1}}),
      "!invalid args `count` for command `set_unread_badge`: invalid value: integer `-1`, expected u32");
  // Sign-in bodies are wired: without a configured dapp the QR login says so (from the pool's thread).
  EXPECT_EQ(f.call(surface, "zelquin_qr_poll", json{{"sessionToken", "s"}}),
            "!Zelquin QR login is not configured");
}

}  // namespace
}  // namespace zelquin::shell

namespace zelquin::shell {
namespace {

TEST(UnreadBadge, MarksTrayWindowIconAndTitle) {
  FakeDesktop desktop;
  AppHandle app;
  app.desktop = &desktop;
  const RgbaImage plain{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  app.default_icon = plain;

  EXPECT_EQ(set_unread_badge(app, 150).value(), nlohmann::ordered_json(nullptr));
  // The full count in tooltip and title, even where the badge shows "99+".
  EXPECT_THAT(desktop.calls, ::testing::ElementsAre("tray_icon", "tooltip:Zelquin · 150 条未读消息",
                                                    "window_icon", "title:Zelquin (150)"));
  ASSERT_TRUE(desktop.tray_icon && desktop.window_icon);
  EXPECT_EQ(desktop.tray_icon->width, 32u);
  EXPECT_NE(desktop.tray_icon->pixels, plain.pixels);  // the badge is painted in
  EXPECT_EQ(desktop.window_icon->pixels, desktop.tray_icon->pixels);
  // The top-left corner stays the icon's own; the badge sits bottom right.
  const auto& badged = desktop.tray_icon->pixels;
  EXPECT_EQ(std::vector<uint8_t>(badged.begin(), badged.begin() + 4 * 10),
            std::vector<uint8_t>(plain.pixels.begin(), plain.pixels.begin() + 4 * 10));

  desktop.calls.clear();
  EXPECT_TRUE(set_unread_badge(app, 0).ok());
  EXPECT_THAT(desktop.calls,
              ::testing::ElementsAre("tray_icon", "tooltip:Zelquin", "window_icon", "title:Zelquin"));
  EXPECT_EQ(desktop.tray_icon->pixels, plain.pixels);

  // Without a default icon the tray and the window icon are left alone; the title still changes.
  desktop.calls.clear();
  app.default_icon.reset();
  EXPECT_TRUE(set_unread_badge(app, 3).ok());
  EXPECT_THAT(desktop.calls, ::testing::ElementsAre("title:Zelquin (3)"));
}

}  // namespace
}  // namespace zelquin::shell
