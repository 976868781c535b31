#include <string>

#include "badge/badge.hpp"
#include "shell/commands.hpp"

namespace zelquin::shell {

namespace {

// The icon with the count's badge in its corner, or the icon itself when there is nothing to draw.
RgbaImage badged_icon(const RgbaImage& icon, uint32_t count) {
  // The font is loaded on the first badge with a count, not before.
  const auto* font = count == 0 ? nullptr : badge::badge_font();
  return badge::compose_badge_icon(icon, count, font).value_or(icon);
}

}  // namespace

Answer set_unread_badge(AppHandle& app, uint32_t count) {
  platform::Desktop* desktop = app.desktop;
  if (desktop == nullptr) return nlohmann::ordered_json(nullptr);
  const std::string number = std::to_string(count);
  if (app.default_icon) {
    const auto icon = badged_icon(*app.default_icon, count);
    // A desktop without a tray icon refuses both, leaving the tray untouched.
    if (desktop->set_tray_icon(icon)) {
      desktop->set_tray_tooltip(count == 0 ? "Zelquin" : "Zelquin · " + number + " 条未读消息");
    }
    // Where the taskbar shows the window's icon, the badge goes there (the overlay of other systems).
    desktop->set_window_icon(icon);
  }
  desktop->set_window_title(count == 0 ? "Zelquin" : "Zelquin (" + number + ")");
  return nlohmann::ordered_json(nullptr);
}

}  // namespace zelquin::shell
