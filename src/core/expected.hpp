// Result type of every fallible operation in the library: `qorv::expected<T, E>`.
//
// With g++ this is exactly `std::expected`. clang 14 (used for the libFuzzer builds) cannot compile
// libstdc++'s <expected>, so there a small stand-in with the same spelling for the subset the
// library uses takes its place: construction from a value or from `unexpected`, `has_value`,
// `operator bool`, `*`, `->`, `value`, `error`, `value_or`, comparison with a value.
// Pure value type; no threading concerns.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace qorv {
using std::expected;
using std::unexpected;
}  // namespace qorv

#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace qorv {

template <class E>
class unexpected {
 public:
  template <class U = E>
  constexpr explicit unexpected(U&& e) : error_(std::forward<U>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           std::is_constructible_v<T, U>) constexpr expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return checked(), std::get<0>(v_); }
  constexpr const T& value() const& { return checked(), std::get<0>(v_); }
  constexpr T&& value() && { return checked(), std::get<0>(std::move(v_)); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  friend constexpr bool operator==(const expected& x, const U& v) {
    return x.has_value() && *x == v;
  }

 private:
  void checked() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() : v_(std::in_place_index<0>) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) std::abort();
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace qorv
#endif
