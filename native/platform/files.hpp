#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelquin::platform {

// Every function here reports failure as the operating system's description of the error.

struct FileRead {
  enum class Status { ok, missing, failed };
  Status status = Status::failed;
  std::string content;  // the whole file when ok
  std::string error;    // the description when failed
};

// Reads a whole file; a file that does not exist is its own outcome.
FileRead read_file(const std::filesystem::path& path);

// Creates or truncates the file, readable and writable by its owner only (also when it existed before),
// writes the content whole and flushes it to the disk before returning.
std::optional<std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

// Renames `from` over `to`, replacing it.
std::optional<std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to the disk, so that a rename inside it survives a crash.
std::optional<std::string> sync_folder(const std::filesystem::path& folder);

// Creates the folder with all missing parents; the folder itself is made accessible to its owner only.
std::optional<std::string> create_private_folder(const std::filesystem::path& folder);

}  // namespace zelquin::platform
