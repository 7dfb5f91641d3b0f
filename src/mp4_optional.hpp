// orvex::optional: a value that may be absent. Taking the value of an empty
// one is a failed check ("alive_") rather than undefined behaviour.
#pragma once

#include "mp4_error.hpp"

#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvex {

namespace detail {

// The accessor's name for a failed check, from the compiler's signature of a
// member of optional<T>: "orvex::optional<unsigned int>::operator *".
[[gnu::cold]] inline std::string optional_accessor_name(char const* signature) {
  // Takes the type from a GCC-style signature "... [with T = unsigned int]", ending it at ';'
  // (more template arguments follow) or at the closing ']'. The name keeps "T" when there is no
  // such part or the span is empty.
  std::string_view s(signature);
  std::string_view type = "T";
  constexpr std::string_view with = "[with T = ";
  if (std::size_t const at = s.find(with); at != std::string_view::npos) {
    std::size_t const start = at + with.size();
    std::size_t end = s.find(';', start);
    if (end == std::string_view::npos) end = s.rfind(']');
    if (end != std::string_view::npos && end > start) type = s.substr(start, end - start);
  }
  std::string name = "orvex::optional<";
  name += type;
  name += ">::operator *";
  return name;
}

}  // namespace detail

// `alive_` says whether `value_` holds a constructed T. The anonymous union keeps T from being
// built or destroyed on its own, so every path must pair a placement new with alive_ = true and a
// destructor call with alive_ = false.
template <typename T>
struct optional {
  optional() noexcept : alive_(false) {}
  optional(T const& value) : alive_(true) { ::new (&value_) T(value); }
  optional(T&& value) : alive_(true) { ::new (&value_) T(std::move(value)); }

  optional(optional const& other) : alive_(other.alive_) {
    if (alive_) ::new (&value_) T(other.value_);
  }
  // The source keeps its alive_ flag and now holds a moved-from T, which its own destructor still
  // destroys.
  optional(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : alive_(other.alive_) {
    if (alive_) ::new (&value_) T(std::move(other.value_));
  }

  // The self-check matters because emplace destroys the current value first, which in a
  // self-assignment is the source. Assignment always destroys and re-constructs T rather than
  // assigning one T to another.
  optional& operator=(optional const& other) {
    if (this != &other) {
      if (other.alive_) emplace(other.value_);
      else reset();
    }
    return *this;
  }
  optional& operator=(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      if (other.alive_) emplace(std::move(other.value_));
      else reset();
    }
    return *this;
  }

  ~optional() { reset(); }

  template <typename... Args>
  T& emplace(Args&&... args) {
    // Reset comes before construction, so a throwing T constructor leaves the optional empty,
    // never marked alive over a destroyed value.
    reset();
    ::new (&value_) T(std::forward<Args>(args)...);
    alive_ = true;
    return value_;
  }

  void reset() noexcept {
    if (alive_) {
      value_.~T();
      alive_ = false;
    }
  }

  bool has_value() const noexcept { return alive_; }
  explicit operator bool() const noexcept { return alive_; }

  T& operator*() {
    require_alive();
    return value_;
  }
  T const& operator*() const {
    require_alive();
    return value_;
  }
  // Goes through operator*, so an empty optional fails the same check here.
  T* operator->() { return &**this; }
  T const* operator->() const { return &**this; }

  bool alive_;
  union {
    T value_;
  };

 private:
  void require_alive() const {
    ORVEX_CHECK_IN(alive_, detail::optional_accessor_name(__PRETTY_FUNCTION__).c_str());
  }
};

}  // namespace orvex
