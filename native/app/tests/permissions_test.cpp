/*
 * Checks which command names the default PermissionGrant lets through, with the exact refusal text
 * for the rest, and the URL and path scopes applied to the opener and fs plugins.
 */
#include "app/permissions.hpp"

#include <gtest/gtest.h>

namespace zelquin::app {
namespace {

TEST(Permissions, GrantDecisions) {
  const PermissionGrant grant;
  EXPECT_EQ(grant.entries().size(), 155u);
  // Only names of the form plugin:NAME|COMMAND that match a granted entry pass; a missing plugin
  // or command part is refused like any ungranted command.
  const std::pair<const char*, bool> cases[] = {
      {"plugin:app|version", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|minimize", true},
      {"plugin:opener|open_url", true},
      {"plugin:notification|notify", true},
      {"plugin:fs|read_text_file", true},  // granted; the empty path scope refuses it later
      {"plugin:process|restart", true},
      {"plugin:window|set_title", false},
      {"plugin:window|show", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_focus", false},
      {"plugin:process|exit", false},
      {"plugin:fs|write_file", false},
      {"plugin:fs|scope-app-index", false},  // an entry that names no command
      {"plugin:shell|execute", false},
      {"plugin:app", false},
      {"plugin:|version", false},
  };
  for (const auto& [name, allowed] : cases) {
    // refusal takes the window label, whether the content is local, and the command name; it
    // returns nothing when allowed and the refusal message otherwise.
    const auto refusal = grant.refusal("main", true, name);
    EXPECT_EQ(!refusal.has_value(), allowed) << name;
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + std::string(name) + " not allowed by ACL");
    }
  }
  // The grant is for the main window and local content only.
  EXPECT_TRUE(grant.refusal("other", true, "plugin:app|version").has_value());
  EXPECT_TRUE(grant.refusal("main", false, "plugin:app|version").has_value());
}

TEST(Permissions, Scopes) {
  // Only http, https, mailto and tel URLs pass, and an https URL needs its double slash.
  EXPECT_TRUE(opener_url_allowed("https://zelquin.im/x"));
  EXPECT_TRUE(opener_url_allowed("http://a"));
  EXPECT_TRUE(opener_url_allowed("mailto:a@b.c"));
  EXPECT_TRUE(opener_url_allowed("tel:+123"));
  EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_allowed("javascript:alert(1)"));
  EXPECT_FALSE(opener_url_allowed("https:/x"));
  // The fs scope is empty, so even a file under the app's own data folder is refused.
  EXPECT_FALSE(fs_path_allowed("/home/u/.local/share/im.zelquin.desktop/events.log"));
  ASSERT_TRUE(parse_plugin_command("plugin:window|minimize").has_value());
  EXPECT_EQ(parse_plugin_command("plugin:window|minimize")->plugin, "window");
  EXPECT_FALSE(parse_plugin_command("e2ee_new").has_value());
}

}  // namespace
}  // namespace zelquin::app
