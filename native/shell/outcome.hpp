#pragma once

#include <string>
#include <utility>

#include "base/result.hpp"

namespace zelquin::shell {

// A value or the plain text of why there is none, as the page receives it.
template <typename T>
using Outcome = Result<T, std::string>;

// A failure text that becomes whichever outcome the caller returns.
struct Failure {
  std::string text;

  template <typename T>
  operator Result<T, std::string>() const {
    return Result<T, std::string>::failure(text);
  }
};

}  // namespace zelquin::shell
