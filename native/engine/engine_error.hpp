#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace zelquin::engine {

// What went wrong in an engine operation; the numbers are part of the host's error texts.
enum class ErrorKind : std::int32_t {
  InvalidInput = -1,
  Codec = -2,
  Mls = -3,
  NotFound = -4,
  UnexpectedMessage = -5,
  Storage = -6,
  NoCredential = -7,
  ChangePending = -9,
  NoGroupInfo = -99,
};

struct EngineError {
  std::string message;
  ErrorKind kind = ErrorKind::Storage;

  std::int32_t code() const { return static_cast<std::int32_t>(kind); }
  bool operator==(const EngineError&) const = default;
};

inline EngineError storage_error(std::string message) { return {std::move(message), ErrorKind::Storage}; }

template <typename T>
using EngineResult = Result<T, EngineError>;

}  // namespace zelquin::engine
