#pragma once

#include <sys/types.h>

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

// Renames `from` over `to` as rename_file does, holding the file it replaces open across the rename: the
// replaced file's blocks are then freed when a thread of its own lets it go, not by the rename on the
// caller's thread (for a state file of a large group, about half a millisecond).
std::optional<std::string> rename_over_held(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// Flushes a folder's entries to the disk, so that a rename inside it survives a crash.
std::optional<std::string> sync_folder(const std::filesystem::path& folder);

// Creates the folder with all missing parents; the folder itself is made accessible to its owner only.
std::optional<std::string> create_private_folder(const std::filesystem::path& folder);

// Appends the content to the file, creating it readable and writable by its owner only (never truncating).
std::optional<std::string> append_private_file(const std::filesystem::path& path, std::string_view content);

// Replacing a file through a new, uniquely named sibling; a failure names the step it happened in.
enum class ReplaceStep { create, write, mode, flush, close, rename };
struct ReplaceFailure {
  ReplaceStep step;
  std::string error;
};

// Writes the content to a new sibling of `target` (".<name>.<tag>-XXXXXX"), gives it `mode`, flushes it,
// renames it over `target` and flushes the folder (best effort). On failure the sibling is gone and
// `target` is as it was: a reader sees the old file or the new one, never a part.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view content,
                                           mode_t mode, std::string_view tag);

}  // namespace zelquin::platform
