#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/permissions.hpp"
#include "platform/desktop.hpp"
#include "shell/commands.hpp"
#include "shell/updater_plugin.hpp"

namespace zelquin::shell {

// Runs the shell's own plugin commands ("plugin:…") once the grant has let them through.
class PluginRunner {
 public:
  virtual ~PluginRunner() = default;
  // Answers through `resolve` exactly once, at once or later from another thread.
  virtual void call(const app::PluginCommand& command, const nlohmann::ordered_json& args,
                    std::function<void(Answer)> resolve) = 0;
};

// The plugins on the desktop, in the order the application registers them: opener, OS information, file
// system, dialogs, notifications, key-value store, process, updater; with them the shell's own app,
// event, window, webview and resources commands. Only what the page calls is carried out; other granted
// commands answer that they are not available in this build. Runs on the main thread; the updater
// answers its network commands later.
class DesktopPlugins final : public PluginRunner {
 public:
  DesktopPlugins(platform::Desktop& desktop, const app::AppConfig& config, UpdaterPlugin& updater,
                 std::function<void()> close_request, std::function<void()> restart);

  void call(const app::PluginCommand& command, const nlohmann::ordered_json& args,
            std::function<void(Answer)> resolve) override;

  // Hands an event to the page's listeners of that name.
  void emit(const std::string& event, const nlohmann::ordered_json& payload);

 private:
  Answer answer(const app::PluginCommand& command, const nlohmann::ordered_json& args);
  Answer app_command(const std::string& command);
  Answer event_command(const std::string& command, const nlohmann::ordered_json& args);
  std::optional<Answer> window_command(const std::string& command);
  std::optional<Answer> os_command(const std::string& command);

  platform::Desktop& desktop_;
  const app::AppConfig& config_;
  UpdaterPlugin& updater_;
  std::function<void()> close_request_;
  std::function<void()> restart_;
  std::map<std::string, std::vector<long long>> listeners_;
  long long next_event_id_ = 1;
};

}  // namespace zelquin::shell
