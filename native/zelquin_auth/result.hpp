#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelquin::auth {

// A failure carried as a value; `Result` wraps it so that T may itself be a text.
template <class E = std::string>
struct Failure {
  E error;
};

template <class E>
Failure(E) -> Failure<E>;

// A value or a failure. Errors travel as values: nothing in this module throws across its boundary.
template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

inline Failure<std::string> fail(std::string text) { return {std::move(text)}; }

}  // namespace zelquin::auth
