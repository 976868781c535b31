#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelquin::app {

// A plugin command as the page names it: "plugin:" + plugin + "|" + command.
struct PluginCommand {
  std::string plugin;
  std::string command;
};

// Splits "plugin:window|minimize"; none for names that are not plugin commands.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// The grant under which the page calls the shell's plugins: one list of commands for the window "main"
// and local content only, no per-command scopes, nothing denied.
class PermissionGrant {
 public:
  PermissionGrant();

  // None when the call may go on to its plugin; otherwise the text it is refused with.
  std::optional<std::string> refusal(std::string_view window, bool local_origin, std::string_view name) const;

  // Every entry of the grant ("plugin:command"), the two file-system scope entries included.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// The opener scope: web, mail and telephone addresses only.
bool opener_url_allowed(std::string_view url);

// The file-system scope: no path is allowed, so every file command that names a path is refused.
bool fs_path_allowed(std::string_view path);

std::string not_allowed_text(std::string_view name);
std::string url_not_allowed_text(std::string_view url);
std::string path_not_allowed_text(std::string_view path);

}  // namespace zelquin::app
