#pragma once
// Errors as values: every fallible operation of the MLS library returns a Result carrying either the value
// or an Error with a readable text. Nothing in the library throws across its interface.

#include <string>
#include <utility>
#include <variant>

namespace mls {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The result of an operation that yields nothing but success or an error.
using Status = Result<std::monostate>;
inline Status ok_status() { return std::monostate{}; }

}  // namespace mls

#define MLS_CONCAT_INNER(a, b) a##b
#define MLS_CONCAT(a, b) MLS_CONCAT_INNER(a, b)

// MLS_TRY(auto x, expression()) binds the value of a Result or returns its error from the enclosing function.
#define MLS_TRY(declaration, expression)                                \
  auto MLS_CONCAT(mls_try_result_, __LINE__) = (expression);            \
  if (!MLS_CONCAT(mls_try_result_, __LINE__).ok())                      \
    return ::mls::Error{MLS_CONCAT(mls_try_result_, __LINE__).error()}; \
  declaration = std::move(MLS_CONCAT(mls_try_result_, __LINE__)).value()

// MLS_CHECK(status_expression) returns the error of a failed Status from the enclosing function.
#define MLS_CHECK(expression)                                                  \
  do {                                                                         \
    auto mls_check_result = (expression);                                      \
    if (!mls_check_result.ok()) return ::mls::Error{mls_check_result.error()}; \
  } while (false)
