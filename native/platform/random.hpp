#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zelquin::platform {

// Fills the bytes from a random source; on failure, the source's description of the error. Injected so
// tests can make the source fail.
using RandomSource = std::function<std::optional<std::string>(std::span<std::uint8_t> out)>;

// The operating system's random source.
std::optional<std::string> os_random(std::span<std::uint8_t> out);

}  // namespace zelquin::platform
