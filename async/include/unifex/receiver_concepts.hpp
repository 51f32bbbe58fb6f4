#pragma once

#include <concepts>
#include <exception>
#include <type_traits>
#include <utility>

#include "unifex/inplace_stop_token.hpp"

// Receivers are customised by member functions, called on rvalues:
//   std::move(r).set_value(values...);
//   std::move(r).set_error(std::exception_ptr);
//   std::move(r).set_done();
//   r.get_stop_token()   (optional; const, returns inplace_stop_token)
// Exactly one completion is delivered, and it is the last thing the sender
// touches: the receiver may destroy the operation state inside it.
namespace unifex {

namespace _rec {

struct set_value_fn {
  template <typename R, typename... Vs>
    requires requires(R&& r, Vs&&... vs) { static_cast<R&&>(r).set_value(static_cast<Vs&&>(vs)...); }
  constexpr decltype(auto) operator()(R&& r, Vs&&... vs) const
      noexcept(noexcept(static_cast<R&&>(r).set_value(static_cast<Vs&&>(vs)...))) {
    return static_cast<R&&>(r).set_value(static_cast<Vs&&>(vs)...);
  }
};

struct set_error_fn {
  template <typename R, typename E>
    requires requires(R&& r, E&& e) { static_cast<R&&>(r).set_error(static_cast<E&&>(e)); }
  constexpr decltype(auto) operator()(R&& r, E&& e) const noexcept {
    return static_cast<R&&>(r).set_error(static_cast<E&&>(e));
  }
};

struct set_done_fn {
  template <typename R>
    requires requires(R&& r) { static_cast<R&&>(r).set_done(); }
  constexpr decltype(auto) operator()(R&& r) const noexcept {
    return static_cast<R&&>(r).set_done();
  }
};

struct get_stop_token_fn {
  template <typename R>
  constexpr inplace_stop_token operator()(const R& r) const noexcept {
    if constexpr (requires { r.get_stop_token(); }) {
      return r.get_stop_token();
    } else {
      return inplace_stop_token{};
    }
  }
};

}  // namespace _rec

inline constexpr _rec::set_value_fn set_value{};
inline constexpr _rec::set_error_fn set_error{};
inline constexpr _rec::set_done_fn set_done{};
// The stop token a receiver offers its sender; a never-stopping token when it
// offers none.
inline constexpr _rec::get_stop_token_fn get_stop_token{};

template <typename R>
concept receiver = std::move_constructible<std::remove_cvref_t<R>> && requires(std::remove_cvref_t<R>&& r) {
  static_cast<std::remove_cvref_t<R>&&>(r).set_done();
};

}  // namespace unifex
