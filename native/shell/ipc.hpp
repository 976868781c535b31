#pragma once

#include <functional>
#include <string>

#include "app/permissions.hpp"
#include "shell/commands.hpp"
#include "shell/plugins.hpp"

namespace zelquin::shell {

// An answer as the page's invoke function and the command host's client read it: {"ok":true,"value":…}
// or {"ok":false,"error":"…"}.
nlohmann::ordered_json answer_object(const Answer& answer);
std::string answer_json(const Answer& answer);

// Routes each message of the page: "plugin:" commands through the grant to the plugins, every other name to
// `dispatch_command`. A message without this run's invoke key is refused.
class IpcRouter {
 public:
  IpcRouter(std::string invoke_key, CommandSurface& surface, PluginRunner& plugins,
            const app::PermissionGrant& grant, std::function<std::string()> page_uri);

  // `reply` is called exactly once with the answer's JSON text, possibly from a task thread.
  void on_message(const std::string& message, std::function<void(std::string)> reply);

 private:
  std::string invoke_key_;
  CommandSurface& surface_;
  PluginRunner& plugins_;
  const app::PermissionGrant& grant_;
  std::function<std::string()> page_uri_;
};

inline constexpr std::string_view kBadInvokeKey = "IPC call refused: wrong invoke key";

}  // namespace zelquin::shell
