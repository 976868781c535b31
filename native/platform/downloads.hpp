#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zelquin::platform {

// The name a download is saved under: the base name of what the page suggests, without path
// separators, control characters or leading dots ("file" when nothing is left).
std::string safe_download_name(const std::string& suggested);

// Whether something is at `path`: a file, a folder, or a link (even one that leads nowhere).
bool path_taken(const std::filesystem::path& path);

// A path in `folder` for the name that names nothing `taken`: "name.ext", then "name (1).ext", ….
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& taken =
                                               path_taken);

}  // namespace zelquin::platform
