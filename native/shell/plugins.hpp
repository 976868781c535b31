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

namespace zelquin::shell {

// Runs the shell's own plugin commands ("plugin:…") once the grant has let them through.
class PluginRunner {
 public:
  virtual ~PluginRunner() = default;
  virtual Answer call(const app::PluginCommand& command, const nlohmann::ordered_json& args) = 0;
};

// The plugins on the desktop, in the order the application registers them: opener, OS information, file
// system, dialogs, notifications, key-value store, process; with them the shell's own app, event, window
// and webview commands. Only what the page calls is carried out; other granted commands answer that they
// are not available in this build. Runs on the main thread.
class DesktopPlugins final : public PluginRunner {
 public:
  DesktopPlugins(platform::Desktop& desktop, const app::AppConfig& config,
                 std::function<void()> close_request, std::function<void()> restart);

  Answer call(const app::PluginCommand& command, const nlohmann::ordered_json& args) override;

  // Hands an event to the page's listeners of that name.
  void emit(const std::string& event, const nlohmann::ordered_json& payload);

 private:
  Answer app_command(const std::string& command);
  Answer event_command(const std::string& command, const nlohmann::ordered_json& args);
  std::optional<Answer> window_command(const std::string& command);
  std::optional<Answer> os_command(const std::string& command);

  platform::Desktop& desktop_;
  const app::AppConfig& config_;
  std::function<void()> close_request_;
  std::function<void()> restart_;
  std::map<std::string, std::vector<long long>> listeners_;
  long long next_event_id_ = 1;
};

}  // namespace zelquin::shell
