#pragma once
// Failures are values: `Result<T, E>` holds either the value or the module's error.
//
//   Result<Name, ChannelNameError> r = validate_channel_name(bytes);
//   if (!r) return r.error();
//
// Construct an error with `Err{e}` where T and E could be confused. Reading the wrong side is a
// broken invariant and ends the process through `bug`.

#include "wire/src/bug.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace qel {

template <typename E>
struct Err {
  E error;
};
template <typename E>
Err(E) -> Err<E>;

// The empty value of a Result<void-like>.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <typename U = E, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, std::decay_t<U>>>>
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  template <typename G>
  Result(Err<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback)); }

 private:
  void check_ok() const { if (!ok()) bug("Result::value() called on an error"); }
  void check_err() const { if (ok()) bug("Result::error() called on a value"); }

  std::variant<T, E> v_;
};

// A result that carries no value on success.
template <typename E>
using Status = Result<Unit, E>;

}  // namespace qel
