#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zelquin {

// A value or an error, never both: how fallible operations report failure without exceptions.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit from either side, unless both sides are one type: then only success() and failure().
  template <typename U = T, std::enable_if_t<!std::is_same_v<U, E>, int> = 0>
  Result(std::type_identity_t<T> value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename U = E, std::enable_if_t<!std::is_same_v<T, U>, int> = 0>
  Result(std::type_identity_t<E> error) : state_(std::in_place_index<1>, std::move(error)) {}
  // Unambiguous forms, also for when T and E convert into each other.
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t Index, typename V>
  Result(std::in_place_index_t<Index> index, V&& content) : state_(index, std::forward<V>(content)) {}

  std::variant<T, E> state_;
};

// Success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}
  static Result success() { return Result(); }
  static Result failure(E error) { return Result(std::move(error)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace zelquin
