/*
 * Applies a function to the value another sender completes with. Building the sender only stores
 * the predecessor and f. Connecting wraps the downstream receiver together with f and hands that
 * to the predecessor, whose operation state is returned as it is. Nothing runs until that is
 * started and completes with a value; errors and done bypass f.
 */
#pragma once

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "unifex/receiver_concepts.hpp"
#include "unifex/sender_concepts.hpp"

namespace unifex {

namespace _then {

template <typename In, typename F>
struct result {
  using type = std::invoke_result_t<F, In>;
};
// A void predecessor means f is called with no arguments; invoke_result_t<F, void> would name no
// type.
template <typename F>
struct result<void, F> {
  using type = std::invoke_result_t<F>;
};

template <typename Receiver, typename F>
struct receiver {
  Receiver r;
  F f;

  template <typename... Vs>
  void set_value(Vs&&... vs) && noexcept {
    try {
      // A void call cannot be passed on as an argument, so f runs first and r then completes with
      // no values.
      if constexpr (std::is_void_v<std::invoke_result_t<F, Vs...>>) {
        std::invoke(std::move(f), std::forward<Vs>(vs)...);
        unifex::set_value(std::move(r));
      } else {
        unifex::set_value(std::move(r), std::invoke(std::move(f), std::forward<Vs>(vs)...));
      }
    } catch (...) {
      unifex::set_error(std::move(r), std::current_exception());
    }
  }
  void set_error(std::exception_ptr e) && noexcept { unifex::set_error(std::move(r), std::move(e)); }
  void set_done() && noexcept { unifex::set_done(std::move(r)); }
  // Lets the predecessor see stop requests made to the downstream receiver.
  inplace_stop_token get_stop_token() const noexcept { return unifex::get_stop_token(r); }
};

template <typename Predecessor, typename F>
struct sender {
  using result_type = typename result<sender_value_t<Predecessor>, F>::type;

  // With f returning int this is Variant<Tuple<int>>; with f returning void it is
  // Variant<Tuple<>>, which a further then reads as void.
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types =
      std::conditional_t<std::is_void_v<result_type>, Variant<Tuple<>>, Variant<Tuple<result_type>>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = sender_traits<Predecessor>::sends_done;

  Predecessor pred;
  F f;

  // Rvalue only, because pred and f are moved out.
  template <typename Receiver>
  auto connect(Receiver&& r) && {
    return unifex::connect(std::move(pred),
                           receiver<std::remove_cvref_t<Receiver>, F>{std::forward<Receiver>(r), std::move(f)});
  }
};

struct then_fn {
  template <typename S, typename F>
    requires unifex::sender<S>
  auto operator()(S&& s, F&& f) const {
    // Decayed types make the sender own its parts: lvalue arguments are copied, not referenced.
    return sender<std::remove_cvref_t<S>, std::decay_t<F>>{std::forward<S>(s), std::forward<F>(f)};
  }
};

}  // namespace _then

// A sender that completes with f(values of s); an exception from f becomes
// the error. Runs f on the thread that completes s.
inline constexpr _then::then_fn then{};

}  // namespace unifex
