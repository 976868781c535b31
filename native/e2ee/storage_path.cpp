/*
 * Reduces a storage path supplied by the page to the single file name the state file will use. It
 * refuses a path that names nothing, and a name that would clash with another file kept in the
 * e2ee folder.
 */
#include "e2ee/storage_path.hpp"

#include <vector>

#include "e2ee/custody.hpp"
#include "engine/state_file.hpp"

namespace zelquin::e2ee {

Result<std::string, std::string> state_file_name(std::string_view storage_path) {
  // A leading drive ("C:") is a prefix, never a name.
  if (storage_path.size() >= 2 && storage_path[1] == ':' &&
      ((storage_path[0] >= 'A' && storage_path[0] <= 'Z') ||
       (storage_path[0] >= 'a' && storage_path[0] <= 'z'))) {
    storage_path.remove_prefix(2);
  }
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The loop runs through size() inclusive, so the end of the string acts as one last separator.
  // "a/b.db" yields the pieces "a" and "b.db".
  for (std::size_t i = 0; i <= storage_path.size(); ++i) {
    if (i == storage_path.size() || storage_path[i] == '/' || storage_path[i] == '\\') {
      const auto piece = storage_path.substr(start, i - start);
      // Empty pieces (repeated or trailing separators) and "." name nothing.
      if (!piece.empty() && piece != ".") components.push_back(piece);
      start = i + 1;
    }
  }
  // A path ending in ".." names a parent folder, not a file, so "x/.." is refused just as "" is.
  if (components.empty() || components.back() == "..")
    return Result<std::string, std::string>::failure(std::string(kEmptyStoragePath));
  const std::string_view name = components.back();
  // Refusing this suffix keeps a name like "acct.db" plus the temporary extension from selecting
  // the engine's temporary sibling as the state file.
  const std::string temporary_suffix = "." + std::string(engine::kTemporaryExtension);
  if (name == kDeviceIdFile || name.ends_with(temporary_suffix) ||
      name.find('\0') != std::string_view::npos) {
    return Result<std::string, std::string>::failure(std::string(kReservedStorageName));
  }
  return Result<std::string, std::string>::success(std::string(name));
}

}  // namespace zelquin::e2ee
