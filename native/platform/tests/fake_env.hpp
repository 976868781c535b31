/*
 * A fixed environment for tests, built on the same reader type the code under test takes.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace zelquin::platform::testing {

// An environment holding exactly these variables.
inline EnvReader fake_env(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so each reader owns its own variables.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zelquin::platform::testing
