// The part of std::expected that the program uses, for compilers whose
// standard library lacks it (see result.h). Same meaning as the standard
// type: a value or an error, never both; operator* and value() on an error,
// or error() on a value, are the caller's mistake.
#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane::expected_lite {

// Marks what it holds as an error on its way into an Expected. Being a type of its own, it keeps
// the two cases apart even in Expected<std::string, std::string>, where a plain string becomes the
// value.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Index 0 of the variant is the value and index 1 the error. Access goes by index, not by type, so
// T and E may be the same.
template <class T, class E>
class Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraints leave copies and moves of Expected, and Unexpected<E>, to their own
  // constructors. The default U = T lets a braced list build the value.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)Expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get checks the index, so dereferencing an error throws std::bad_variant_access, where
  // value() throws std::logic_error.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Expected*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  T value_or(U&& other) && {
    // Inside this overload *this is still an lvalue, so the value needs its own std::move. The
    // fallback is converted only when there is an error.
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  T& checked() {
    if (!has_value()) throw std::logic_error("bad expected access");
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

// With no value to store, an empty optional is success, so `return {};` reports success.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : error_(std::move(u.error())) {}

  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {
    if (error_) throw std::logic_error("bad expected access");
  }
  // Requires an error to be present: unlike std::get, dereferencing the optional checks nothing.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace zorvane::expected_lite
