#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelquin::e2ee {

// The state file's name taken from the page's storagePath: only its last component counts, every folder
// in it is ignored ("/" and "\" both separate). Refused: no name at all ("e2ee: empty storage path"), and
// a name that would select another file of the e2ee folder: the device-id file, a temporary sibling
// ("*.mls-tmp"), or a name the file system would cut short at a NUL byte.
Result<std::string, std::string> state_file_name(std::string_view storage_path);

inline constexpr std::string_view kEmptyStoragePath = "e2ee: empty storage path";
inline constexpr std::string_view kReservedStorageName = "e2ee: storage path names a reserved file";

}  // namespace zelquin::e2ee
