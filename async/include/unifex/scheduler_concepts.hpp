#pragma once

#include "unifex/sender_concepts.hpp"

// A scheduler is customised by its member schedule(), which returns a sender
// that completes with no values on the scheduler's execution context.
namespace unifex {

namespace _sched {

struct schedule_fn {
  template <typename S>
    requires requires(S&& s) { static_cast<S&&>(s).schedule(); }
  constexpr decltype(auto) operator()(S&& s) const noexcept(noexcept(static_cast<S&&>(s).schedule())) {
    return static_cast<S&&>(s).schedule();
  }
};

}  // namespace _sched

inline constexpr _sched::schedule_fn schedule{};

template <typename S>
concept scheduler = std::copy_constructible<std::remove_cvref_t<S>> && requires(S&& s) {
  { schedule(static_cast<S&&>(s)) } -> sender;
};

template <typename S>
using schedule_result_t = decltype(schedule(std::declval<S>()));

}  // namespace unifex
