#pragma once

#include <filesystem>
#include <optional>

#include "base/rgba_image.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"

namespace zelquin::shell {

// What the commands may use of the running application: its environment, from which the profile folder
// is read afresh at each use, and the desktop with the main window and tray (none in the command host).
struct AppHandle {
  platform::EnvReader env = platform::process_env();
  platform::Desktop* desktop = nullptr;
  // The configuration's 32 x 32 window icon, which the tray shares; none when the build has none.
  std::optional<RgbaImage> default_icon;

  std::optional<std::filesystem::path> profile_data_dir() const { return platform::profile_data_dir(env); }
  // The profile folder, else the application-local data folder itself.
  std::optional<std::filesystem::path> data_dir() const { return platform::data_dir(env); }
};

}  // namespace zelquin::shell
