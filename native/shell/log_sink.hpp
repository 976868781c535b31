#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zelquin::shell {

// `events.log` rotates to `events.log.1` once it has grown beyond this many bytes.
inline constexpr uintmax_t kLogRotateAbove = 2'097'152;

// Appends one page log line and a line feed to `events.log` in the folder (created when missing),
// rotating first when the file is too large. Logging serves diagnosis only: every failure is ignored,
// and with no folder the line is dropped.
void append_log_line(const std::optional<std::filesystem::path>& folder, std::string_view line);

}  // namespace zelquin::shell
