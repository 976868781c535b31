#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelquin::shell {

// The error half of an outcome: one plain text, as the page receives it.
struct Failure {
  std::string text;
};

// A value or the text of why there is none. Errors travel as values; nothing here throws.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace zelquin::shell
