#include "shell/log_sink.hpp"

#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace zelquin::shell {

void append_log_line(const std::optional<std::filesystem::path>& folder, std::string_view line) {
  if (!folder) return;
  const auto current = *folder / "events.log";
  std::error_code ignored;
  // The size is tested before the append, so the file may pass the threshold by its last line; the next
  // line then starts a fresh file.
  const auto size = std::filesystem::file_size(current, ignored);
  if (!ignored && size > kLogRotateAbove) {
    std::filesystem::rename(current, *folder / "events.log.1", ignored);
  }
  platform::create_private_folder(*folder);
  std::string entry(line);
  entry.push_back('\n');
  platform::append_private_file(current, entry);
}

}  // namespace zelquin::shell
