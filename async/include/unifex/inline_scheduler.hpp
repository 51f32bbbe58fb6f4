/*
 * Scheduling here queues nothing and switches no thread: connecting stores the receiver in the
 * operation, and start() completes it before returning.
 */
#pragma once

#include <exception>
#include <utility>

#include "unifex/receiver_concepts.hpp"
#include "unifex/scheduler_concepts.hpp"

namespace unifex {

// Runs work at once on the thread that starts it.
struct inline_scheduler {
  template <typename Receiver>
  struct operation {
    Receiver receiver;
    // Completion may destroy this operation, so nothing may touch its members after the call.
    void start() noexcept { unifex::set_value(std::move(receiver)); }
  };

  struct schedule_sender {
    template <template <class...> class Variant, template <class...> class Tuple>
    using value_types = Variant<Tuple<>>;
    template <template <class...> class Variant>
    using error_types = Variant<std::exception_ptr>;
    // start() never checks the receiver's stop token, so done is not sent even after a stop
    // request.
    static constexpr bool sends_done = false;

    template <typename Receiver>
    operation<std::remove_cvref_t<Receiver>> connect(Receiver&& r) const {
      return {std::forward<Receiver>(r)};
    }
  };

  schedule_sender schedule() const noexcept { return {}; }

  // Instances hold no state, so any two are equal.
  friend bool operator==(inline_scheduler, inline_scheduler) noexcept { return true; }
};

}  // namespace unifex
