#pragma once

#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// Applies `step` to every item in order and gathers the values; the first failure is the whole result.
template <typename Items, typename Step>
auto collect(const Items& items, Step step) {
  using Stepped = std::invoke_result_t<Step&, decltype(*std::begin(items))>;
  using Collected = Result<std::vector<typename Stepped::value_type>, typename Stepped::error_type>;
  std::vector<typename Stepped::value_type> values;
  values.reserve(std::size(items));
  for (const auto& item : items) {
    auto stepped = step(item);
    if (!stepped) return Collected::failure(stepped.error());
    values.push_back(std::move(stepped).value());
  }
  return Collected::success(std::move(values));
}

}  // namespace zelquin
