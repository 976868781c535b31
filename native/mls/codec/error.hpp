// Errors as values: every fallible operation of the library returns a Result<T> or a Status, never throws.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mls {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Result of an operation with nothing to return.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace mls

// Propagates the error of a Result/Status expression out of the enclosing function.
#define MLS_TRY(expr)                                                                 \
  do {                                                                                \
    if (auto mls_try_result = (expr); !mls_try_result) return mls_try_result.error(); \
  } while (false)

// Binds the value of a Result expression to `target`, or returns its error from the enclosing function.
#define MLS_ASSIGN(target, expr) MLS_ASSIGN_IMPL(target, expr, MLS_CONCAT(mls_assign_, __LINE__))
#define MLS_CONCAT(a, b) MLS_CONCAT_IMPL(a, b)
#define MLS_CONCAT_IMPL(a, b) a##b
#define MLS_ASSIGN_IMPL(target, expr, temporary) \
  auto temporary = (expr);                       \
  if (!temporary) return temporary.error();      \
  target = std::move(temporary).value()
