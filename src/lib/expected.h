// A small value-or-error type (std::expected arrives only with C++23).
// Errors are values in this program: every fallible operation returns one of these.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace hv {

// Marks a value as an error so that the constructors of Expected can tell it from a result, even
// when T and E are the same type.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Holds one alternative of v_: index 0 is the value, index 1 the error. Access goes by index
// rather than by type, so T and E may coincide.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Lets a function return anything T can be built from. Expected itself and T are excluded so
  // that copies, moves and plain values go to their own constructors.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // The value type plays no part here, so an error can pass from an Expected<A, E> to a function
  // that returns Expected<B, E>.
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// With no value to store, only the error is kept: an empty e_ means success, so a function ends
// with "return {}" when all went well.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : e_(std::in_place, std::move(u.error)) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(e_); return *e_; }
  const E& error() const& { assert(e_); return *e_; }
  E&& error() && { assert(e_); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace hv

// Early return of the error of an Expected. Used where a chain of fallible steps
// would otherwise be a ladder of ifs.
#define HV_TRY(var, expr)                                  \
  auto var##_result_ = (expr);                             \
  if (!var##_result_) return ::hv::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

// The do/while makes the macro one statement, so it can follow an if without braces, as in
// open_folder_below. expr is evaluated once.
#define HV_TRY_VOID(expr)                                  \
  do {                                                     \
    auto hv_try_result_ = (expr);                          \
    if (!hv_try_result_) return ::hv::unexpected(std::move(hv_try_result_).error()); \
  } while (0)
