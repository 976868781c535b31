#pragma once

#include <filesystem>
#include <string_view>

namespace zelquin::platform {

// Creates the folder and its missing parents; the folders created here are readable by their owner only.
// False when the folder does not exist afterwards.
bool create_private_directories(const std::filesystem::path& folder);

// Appends the bytes to the file, creating it readable and writable by its owner only (never truncating).
// False when it could not be opened or written whole.
bool append_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace zelquin::platform
