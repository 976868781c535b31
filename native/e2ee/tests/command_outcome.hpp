#pragma once

#include <string>

#include "e2ee/commands.hpp"

namespace zelquin::e2ee::testing {

// A command's answer as one comparable text: its JSON, or "ERR " and the error.
inline std::string outcome(const CommandResult& result) {
  return result ? result.value().dump() : "ERR " + result.error();
}

}  // namespace zelquin::e2ee::testing
