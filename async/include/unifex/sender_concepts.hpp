#pragma once

#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "unifex/detail/task_core.hpp"
#include "unifex/receiver_concepts.hpp"

// Senders and operation states are customised by member functions:
//   std::move(s).connect(receiver)  -> operation state (constructed in place)
//   op.start()                      -> starts the work
// A sender also names what it completes with, in the shape
//   template <template <class...> class Variant, template <class...> class Tuple>
//   using value_types = Variant<Tuple<>>;              // or Variant<Tuple<T>>
//   template <template <class...> class Variant>
//   using error_types = Variant<std::exception_ptr>;
//   static constexpr bool sends_done = false;
// Task types (anything with release_task_handle()) are senders without any of
// this: connecting one takes its frame over.
namespace unifex {

namespace _snd {

template <typename V>
struct single_value;
template <>
struct single_value<std::variant<std::tuple<>>> {
  using type = void;
};
template <typename T>
struct single_value<std::variant<std::tuple<T>>> {
  using type = T;
};

template <typename S>
concept has_value_types = requires { typename S::template value_types<std::variant, std::tuple>; };

template <typename S>
struct traits {};

template <typename S>
  requires has_value_types<S>
struct traits<S> {
  using value_type = typename single_value<typename S::template value_types<std::variant, std::tuple>>::type;
  static constexpr bool sends_done = [] {
    if constexpr (requires { S::sends_done; }) {
      return static_cast<bool>(S::sends_done);
    } else {
      return true;
    }
  }();
};

template <typename S>
  requires(!has_value_types<S> && _task::task_like<S>)
struct traits<S> {
  using value_type = _task::task_value_t<S>;
  static constexpr bool sends_done = true;
};

struct connect_fn {
  template <typename S, typename R>
    requires requires(S&& s, R&& r) { static_cast<S&&>(s).connect(static_cast<R&&>(r)); }
  constexpr decltype(auto) operator()(S&& s, R&& r) const {
    return static_cast<S&&>(s).connect(static_cast<R&&>(r));
  }

  template <typename S, typename R>
    requires(!requires(S&& s, R&& r) { static_cast<S&&>(s).connect(static_cast<R&&>(r)); } &&
             _task::task_like<S> && std::is_rvalue_reference_v<S &&>)
  auto operator()(S&& s, R&& r) const {
    return _task::operation<_task::task_value_t<S>, std::remove_cvref_t<R>>{
        static_cast<S&&>(s).release_task_handle(), static_cast<R&&>(r)};
  }
};

struct start_fn {
  template <typename Op>
    requires requires(Op& op) { op.start(); }
  constexpr void operator()(Op& op) const noexcept(noexcept(op.start())) {
    op.start();
  }
};

}  // namespace _snd

// What a sender completes with: value_type (void or the single value type)
// and sends_done.
template <typename S>
struct sender_traits : _snd::traits<std::remove_cvref_t<S>> {};

template <typename S>
concept sender = requires { typename sender_traits<S>::value_type; };

template <typename S>
using sender_value_t = typename sender_traits<S>::value_type;

inline constexpr _snd::connect_fn connect{};
// start may throw only before it has completed or kept its receiver.
inline constexpr _snd::start_fn start{};

template <typename S, typename R>
using connect_result_t = decltype(connect(std::declval<S>(), std::declval<R>()));

}  // namespace unifex
