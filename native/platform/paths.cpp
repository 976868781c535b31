/*
 * Locates the data folders from environment variables read through an injected reader, so tests
 * can pass a fixed environment. data_dir prefers profile_data_dir, which checks the profile name
 * is UTF-8, trims it and appends it under app_local_data_dir. That folder comes from an absolute
 * XDG_DATA_HOME, or else from HOME. Nothing here touches the file system.
 */
#include "platform/paths.hpp"

#include <cstdint>
#include <cstdlib>

namespace zelquin::platform {

EnvReader process_env() {
  // Reads the variable afresh at each call and copies its value, so the next read sees any later
  // change to the environment.
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must be below the size. For
    // "\xe4\xb8", i = 0, extra = 2 and the size is 2, so it fails here.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by the continuation count, each entry is the smallest code point that needs that
    // many bytes. A smaller value is an overlong form.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

std::optional<std::filesystem::path> app_local_data_dir(const EnvReader& env) {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and is ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / kAppIdentifier;
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_data_dir(const EnvReader& env) {
  const auto raw = env("ZELQUIN_PROFILE");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  const auto name = trim(*raw);
  if (name.empty()) return std::nullopt;
  const auto base = app_local_data_dir(env);
  if (!base) return std::nullopt;
  return *base / ("profile-" + std::string(name));
}

std::optional<std::filesystem::path> data_dir(const EnvReader& env) {
  if (auto profile = profile_data_dir(env)) return profile;
  return app_local_data_dir(env);
}

}  // namespace zelquin::platform
