/*
 * Turns the name a page suggests for a download into a bare file name and picks a free path for
 * it. safe_download_name keeps the base name without control bytes or leading dots and spaces.
 * unique_download_path then adds a counter until `taken` (path_taken by default) reports nothing
 * there.
 */
#include "platform/downloads.hpp"

#include <string>

namespace zelquin::platform {

// Example: "../ .hidden\n.txt " has base " .hidden\n.txt ". Dropping '\n' gives " .hidden.txt ".
// Cutting the leading ". " and the trailing space gives "hidden.txt".
std::string safe_download_name(const std::string& suggested) {
  const auto slash = suggested.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
  std::string clean;
  for (const char c : base) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    clean += c;
  }
  const auto first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? "" : clean.substr(first);
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean.empty() ? "file" : clean;
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ignored;
  // exists follows links, so a dangling link reads as absent; is_symlink catches it. Errors are
  // ignored and count as not there.
  return std::filesystem::exists(path, ignored) || std::filesystem::is_symlink(path, ignored);
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& taken) {
  const auto dot = name.rfind('.');
  // dot > 0 keeps a leading-dot name whole. "archive.tar.gz" splits at the last dot, so its next
  // candidate is "archive.tar (1).gz".
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  auto candidate = folder / name;
  for (int n = 1; taken(candidate); ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

}  // namespace zelquin::platform
