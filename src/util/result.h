#pragma once
// Result<T, E>: a value or an error, the return type of every fallible
// operation. Errors pass upward with SELVANE_TRY, converting into the
// caller's error type through its wrapping constructor.
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace selvane::util {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT
  Result(E error)  // NOLINT
    requires(!std::is_convertible_v<E, T>)
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> e) : e_(E(std::move(e.error))), ok_(false) {}  // NOLINT
  Result(E error) : e_(std::move(error)), ok_(false) {}         // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
  bool ok_ = true;
};

// Evaluates a Result; on error returns it (converted) from the enclosing
// function, else yields the value. GNU statement expression.
#define SELVANE_TRY(expr)                                              \
  ({                                                                   \
    auto&& selvane_try_result_ = (expr);                               \
    if (!selvane_try_result_.has_value())                              \
      return ::selvane::util::err(std::move(selvane_try_result_).error()); \
    std::move(selvane_try_result_).value();                            \
  })

}  // namespace selvane::util
