#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zelquin::platform {

// The name a download is saved under: the base name of what the page suggests, without path
// separators, control characters or leading dots ("file" when nothing is left).
std::string safe_download_name(const std::string& suggested);

// A path in `folder` for the name that names no existing file: "name.ext", then "name (1).ext", ….
std::filesystem::path unique_download_path(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists = [](const std::filesystem::path& path) {
      std::error_code ignored;
      return std::filesystem::exists(path, ignored) || std::filesystem::is_symlink(path, ignored);
    });

}  // namespace zelquin::platform
