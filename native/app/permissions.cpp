/*
 * Decides whether a page call may reach a plugin. The PermissionGrant constructor expands the
 * grant table once into sorted "plugin:command" strings, so refusal can binary-search them.
 * refusal parses the call name with parse_plugin_command. It refuses calls not from window "main",
 * not from local content, not plugin commands, naming a scope entry, or absent from the list. The
 * other functions are the fixed opener and file-system scopes and the refusal texts.
 */
#include "app/permissions.hpp"

#include <algorithm>
#include <utility>

#include "base/short_prefix.hpp"

namespace zelquin::app {

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  // Both sides of the first "|" must be non-empty, and the command keeps any later "|". For
  // example, "plugin:window|minimize" gives "window" and "minimize", while "plugin:window|" and
  // "plugin:|x" give none.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

namespace {

// The page's grant, plugin by plugin: its commands separated by blanks. The two fs scope entries name no
// command; they only widen the (empty) path scope.
struct GrantRow {
  std::string_view plugin;
  std::string_view commands;
};

constexpr GrantRow kGrant[] = {
    {"app",
     "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
     "shell_version"},
    {"dialog", "message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"fs",
     "exists mkdir read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next "
     "scope-app-index scope-app-recursive"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types register_listener "
     "remove_active request_permission show"},
    {"opener", "open_url reveal_item_in_dir"},
    {"os", "arch exe_extension family hostname locale os_type platform version"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "restart"},
    {"resources", "close"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
     "inner_size is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
     "outer_position outer_size primary_monitor scale_factor scene_identifier theme title close "
     "internal_toggle_maximize maximize minimize start_dragging toggle_maximize unmaximize"},
};

}  // namespace

PermissionGrant::PermissionGrant() {
  for (const auto& row : kGrant) {
    // Commands are separated by single blanks. start = end + 1 steps past each blank; after the
    // last word it lands one past the end, which ends the loop.
    for (size_t start = 0; start < row.commands.size();) {
      auto end = row.commands.find(' ', start);
      if (end == std::string_view::npos) end = row.commands.size();
      entries_.push_back(std::string(row.plugin) + ":" +
                         std::string(row.commands.substr(start, end - start)));
      start = end + 1;
    }
  }
  // Sorting is required because refusal uses std::binary_search, which needs a sorted range.
  std::sort(entries_.begin(), entries_.end());
}

std::optional<std::string> PermissionGrant::refusal(std::string_view window, bool local_origin,
                                                    std::string_view name) const {
  const auto call = parse_plugin_command(name);
  // All three conditions refuse with the same text as an unlisted command.
  if (window != "main" || !local_origin || !call) return not_allowed_text(name);
  // The call is rebuilt in the stored form, e.g. "window:minimize".
  const auto entry = call->plugin + ":" + call->command;
  // rfind with position 0 is a prefix test. Scope entries are listed for entries() but name no
  // command, so "plugin:fs|scope-app-index" is refused although it is in the list.
  if (call->command.rfind("scope-", 0) == 0 || !std::binary_search(entries_.begin(), entries_.end(), entry)) {
    return not_allowed_text(name);
  }
  return std::nullopt;
}

bool opener_url_allowed(std::string_view url) {
  for (const std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool fs_path_allowed(std::string_view) { return false; }

std::string not_allowed_text(std::string_view name) {
  return "Command " + short_prefix(name) + " not allowed by ACL";
}

std::string url_not_allowed_text(std::string_view url) {
  return "Not allowed to open url " + std::string(url) + " by the opener scope";
}

std::string path_not_allowed_text(std::string_view path) {
  return "forbidden path: " + std::string(path) + ", not allowed by the file-system scope";
}

}  // namespace zelquin::app
