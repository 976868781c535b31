/*
 * Drives IpcRouter end to end with a fake desktop: each message is sent as the page would send it,
 * and its one answer is parsed as JSON. The tests cover the invoke key, the grant and origin
 * checks, request bounds, plugin behaviour, event listeners, and the once-per-run background
 * notice.
 */
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/startup.hpp"
#include "shell/tests/fake_desktop.hpp"

namespace zelquin::shell {
namespace {

using json = nlohmann::ordered_json;

// Builds the same object graph the application builds, with a fake desktop and a one-thread pool,
// in declaration order, since later members hold references to earlier ones.
struct Shell {
  FakeDesktop desktop;
  app::AppConfig config = app::build_config();
  int close_requests = 0;
  // One thread is enough, since each send waits for its answer before the next starts.
  TaskPool pool{1};
  // The update server answers that there is no update.
  app::HttpGet no_update = [](const app::HttpGetRequest&,
                              const app::HttpGetHandlers&) -> Result<long, std::string> { return 204L; };
  // Both transports answer 204; no program path is given and the restart callback does nothing.
  UpdaterPlugin updater{desktop,      pool, app::updater_config(config), {no_update, no_update},
                        std::nullopt, [] {}};
  // The close callback only counts, so window close can be checked without closing anything.
  DesktopPlugins plugins{desktop, config, updater, [this] { ++close_requests; }, [] {}};
  // An environment that finds no variable and no desktop, as in the command host.
  AppHandle app{[](const char*) -> std::optional<std::string> { return std::nullopt; }, nullptr,
                std::nullopt};
  EngineHost host;
  AuthConfig state;
  CommandSurface surface{standard_bodies(), {app, host, state}, pool};
  // "k3y" is the invoke key every accepted message must carry; the page's address comes from the
  // fake desktop.
  IpcRouter router{"k3y", surface, plugins, config.grant, [this] { return desktop.uri; }};

  // Sends one message the way the page script does and waits for its answer.
  json send(const json& message) {
    // The answer may be set from the pool's thread, so send blocks on the future until it arrives.
    std::promise<std::string> answer;
    router.on_message(message.dump(), [&answer](std::string text) { answer.set_value(std::move(text)); });
    return json::parse(answer.get_future().get());
  }
  json invoke(const std::string& cmd, const json& payload = json::object()) {
    return send({{"cmd", cmd}, {"key", "k3y"}, {"payload", payload}});
  }
};

// The two answer shapes the router sends back to the page.
json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }
json value(const json& v) { return {{"ok", true}, {"value", v}}; }

TEST(Ipc, InvokeKeyAndRouting) {
  Shell shell;
  // A wrong key and a missing key get the same refusal.
  EXPECT_EQ(shell.send({{"cmd", "plugin:app|version"}, {"key", "other"}}), error(std::string(kBadInvokeKey)));
  EXPECT_EQ(shell.send({{"cmd", "plugin:app|version"}}), error(std::string(kBadInvokeKey)));
  // A top-level array is not a request object.
  EXPECT_EQ(shell.send(json::array()), error("IPC call refused: malformed message"));
  json deep = json::array();
  // After 64 wraps the array alone is 65 levels deep, and the payload object and the message add
  // more.
  for (int level = 0; level < 64; ++level) deep = json::array({deep});
  EXPECT_EQ(shell.send({{"cmd", "no_such_command"}, {"key", "k3y"}, {"payload", {{"x", deep}}}}),
            error("IPC call refused: request nested deeper than 64 levels"));
  // The version comes from the built configuration.
  EXPECT_EQ(shell.invoke("plugin:app|version"), value("0.2.26"));
  // A plugin command that exists but is not granted is refused by the ACL, not reported as
  // missing.
  EXPECT_EQ(shell.invoke("plugin:window|set_title", {{"value", "x"}}),
            error("Command plugin:window|set_title not allowed by ACL"));
  EXPECT_EQ(shell.invoke("plugin:process|exit"), error("Command plugin:process|exit not allowed by ACL"));
  EXPECT_EQ(shell.invoke("no_such_command"), error("Command no_such_command not found"));
  EXPECT_EQ(
      shell.invoke("set_unread_badge", {{"count", 1.5}}),
      error(
          "invalid args `count` for command `set_unread_badge`: invalid type: floating point `1.5`, expected "
          "u32"));
  // "bytes" in place of "payload" reaches a command that reads a keyed value and is refused there.
  EXPECT_EQ(
      shell.send({{"cmd", "zelquin_log_line"}, {"key", "k3y"}, {"bytes", {1, 2}}}),
      error(
          "invalid args `line` for command `zelquin_log_line`: command zelquin_log_line expected a value for "
          "key line but the IPC call used a bytes payload"));
  // Task commands answer from the pool.
  EXPECT_EQ(shell.invoke("zelquin_qr_poll", {{"sessionToken", "s"}}),
            error("Zelquin QR login is not configured"));
  // Content from anywhere but the application origin gets no plugin.
  shell.desktop.uri = "https://elsewhere.example/";
  // The same command that succeeded earlier is refused once the page's address is off the
  // application origin.
  EXPECT_EQ(shell.invoke("plugin:app|version"), error("Command plugin:app|version not allowed by ACL"));
}

TEST(Ipc, PluginScopesAndBehaviour) {
  Shell shell;
  // The opener refuses a file URL; only the https URL below reaches the desktop.
  EXPECT_EQ(shell.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            error(app::url_not_allowed_text("file:///etc/passwd")));
  EXPECT_EQ(shell.invoke("plugin:opener|open_url", {{"url", "https://zelquin.im/"}}), value(nullptr));
  EXPECT_EQ(shell.desktop.opened, std::vector<std::string>{"https://zelquin.im/"});
  EXPECT_EQ(shell.invoke("plugin:fs|read_text_file", {{"path", "/etc/passwd"}}),
            error(app::path_not_allowed_text("/etc/passwd")));
  EXPECT_EQ(shell.invoke("plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "B"}}}}),
            value(nullptr));
  EXPECT_EQ(shell.desktop.notifications, (std::vector<std::pair<std::string, std::string>>{{"T", "B"}}));
  // Window close goes to the close callback, not to the desktop.
  EXPECT_EQ(shell.invoke("plugin:window|close"), value(nullptr));
  EXPECT_EQ(shell.close_requests, 1);
  EXPECT_EQ(shell.invoke("plugin:window|start_dragging"), value(nullptr));
  // The size comes from the fake's window state and is sent as floating point.
  EXPECT_EQ(shell.invoke("plugin:window|inner_size"), value({{"width", 1024.0}, {"height", 726.0}}));
  // The updater answers from the pool; its resources are the pending updates.
  EXPECT_EQ(shell.invoke("plugin:updater|check", {{"headers", {{"Cache-Control", "no-cache"}}}}),
            value(nullptr));
  // Resource ids name pending updates, and none exist after a check that found no update.
  EXPECT_EQ(shell.invoke("plugin:resources|close", {{"rid", 3}}),
            error("updater: no pending update with id 3"));
  EXPECT_EQ(shell.invoke("plugin:updater|download"),
            error("plugin:updater|download not available in this build"));
  EXPECT_EQ(shell.invoke("plugin:os|platform"), value("linux"));
}

// The page's messages have the command host's bounds: each refused before it is built, the next one runs.
TEST(Ipc, LongAndWideMessagesAreRefused) {
  Shell shell;
  // e2ee_free ignores the extra "unused" key, so only the size of its value decides the answer.
  const auto with_unused = [](json unused) {
    return json{{"cmd", "e2ee_free"}, {"key", "k3y"}, {"payload", {{"unused", std::move(unused)}}}};
  };
  json keys = json::object();
  // Keys 0 through 1000 inclusive make 1001 keys, one past the bound.
  for (int key = 0; key <= 1000; ++key) keys[std::to_string(key)] = 0;
  // The message itself, its "cmd", "key" and "payload", and the payload object: five values.
  const std::size_t room = 100'000 - 5;
  const std::pair<json, json> cases[] = {
      {with_unused(json::array_t(room, 0)), value(nullptr)},
      {with_unused(json::array_t(room + 1, 0)),
       error("IPC call refused: request holds more than 100000 values")},
      {{{"cmd", "e2ee_free"}, {"key", "k3y"}, {"bytes", json::array_t(100'000, 0)}},
       error("IPC call refused: request holds more than 100000 values")},
      {with_unused(keys), error("IPC call refused: request has an object of more than 1000 keys")},
      {with_unused(std::string(16 << 20, 'x')),
       error("IPC call refused: request longer than 16777216 bytes")},
  };
  for (const auto& [message, answer] : cases) {
    EXPECT_EQ(shell.send(message), answer) << message.dump().substr(0, 80);
    // After each refusal, an ordinary call still works.
    EXPECT_EQ(shell.invoke("e2ee_free"), value(nullptr));
  }
}

TEST(Ipc, WindowRequestsReachTheDesktop) {
  Shell shell;
  const std::pair<const char*, const char*> requests[] = {
      {"minimize", "minimize"},
      {"maximize", "maximize"},
      {"unmaximize", "unmaximize"},
      {"toggle_maximize", "toggle_maximize"},
      {"internal_toggle_maximize", "toggle_maximize"},
  };
  for (const auto& [command, call] : requests) {
    shell.desktop.calls.clear();
    EXPECT_EQ(shell.invoke(std::string("plugin:window|") + command), value(nullptr)) << command;
    EXPECT_EQ(shell.desktop.calls, std::vector<std::string>{call}) << command;
  }
}

TEST(Ipc, EventsReachTheirListeners) {
  Shell shell;
  // Listen answers the handler id, which later serves as the event id for unlisten.
  EXPECT_EQ(shell.invoke("plugin:event|listen", {{"event", "zelquin://focus"}, {"handler", 7}}), value(7));
  EXPECT_EQ(shell.invoke("plugin:event|listen", {{"event", "other"}, {"handler", 8}}), value(8));
  // Only the listener for this event is run: one script, calling handler 7 with the event's name.
  shell.plugins.emit("zelquin://focus", nullptr);
  ASSERT_EQ(shell.desktop.scripts.size(), 1u);
  EXPECT_NE(shell.desktop.scripts[0].find("runCallback(7,"), std::string::npos);
  EXPECT_NE(shell.desktop.scripts[0].find(R"("event":"zelquin://focus")"), std::string::npos);
  EXPECT_EQ(shell.invoke("plugin:event|unlisten", {{"event", "zelquin://focus"}, {"eventId", 7}}),
            value(nullptr));
  shell.plugins.emit("zelquin://focus", nullptr);
  // After unlisten the same emit runs no script.
  EXPECT_EQ(shell.desktop.scripts.size(), 1u);
}

TEST(Ipc, BackgroundNoticeOncePerRun) {
  std::atomic<bool> flag{false};
  std::atomic<int> shown{0};
  std::vector<std::thread> closes;
  // Eight threads race on one flag; exactly one of them wins the exchange.
  for (int i = 0; i < 8; ++i) closes.emplace_back([&] { shown += first_background_notice(flag) ? 1 : 0; });
  for (auto& close : closes) close.join();
  EXPECT_EQ(shown, 1);
  // Once set, the flag stays set, so any later call is false.
  EXPECT_FALSE(first_background_notice(flag));
}

}  // namespace
}  // namespace zelquin::shell
