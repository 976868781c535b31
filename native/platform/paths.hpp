#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelquin::platform {

// The application identifier; also the name of its folder under the user's data folder.
inline constexpr const char* kAppIdentifier = "im.zelquin.desktop";

// Reads one environment variable; none when it is unset. Injected so tests need not touch the process.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvReader process_env();

// The application-local data folder: $XDG_DATA_HOME (or ~/.local/share) followed by the application
// identifier. None when neither XDG_DATA_HOME (absolute) nor HOME names a folder.
std::optional<std::filesystem::path> app_local_data_dir(const EnvReader& env = process_env());

// The optional per-profile folder: "profile-" + the trimmed ZELQUIN_PROFILE inside the application-local
// data folder. None when the variable is unset, not UTF-8, or blank. Read afresh at each call, never
// created here.
std::optional<std::filesystem::path> profile_data_dir(const EnvReader& env = process_env());

// Where per-profile files belong: the profile folder when one is selected, else the application-local
// data folder itself.
std::optional<std::filesystem::path> data_dir(const EnvReader& env = process_env());

// The text without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace zelquin::platform
