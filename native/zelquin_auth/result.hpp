#pragma once

#include <string>

#include "base/result.hpp"

namespace zelquin::auth {

// Most sign-in operations fail with the text the caller reports.
template <class T, class E = std::string>
using Result = zelquin::Result<T, E>;

}  // namespace zelquin::auth
