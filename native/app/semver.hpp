#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelquin::app {

// A semantic version (major.minor.patch[-pre.release][+build]).
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

// Parses a semantic version; one leading "v" is ignored. None for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: negative, zero or positive. Build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

std::string to_string(const SemVer& version);

}  // namespace zelquin::app
