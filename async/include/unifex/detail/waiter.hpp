#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "unifex/receiver_concepts.hpp"

namespace unifex::_waiter {

// A waiter in an intrusive list kept by its owner (an event or a mutex).
// The owner completes it through `complete`, at most once.
struct waiter_base {
  waiter_base* next = nullptr;
  void (*complete)(waiter_base*) noexcept = nullptr;
};

// Queues itself on its owner when started and completes its receiver with
// no value, either at once (the owner's try_enqueue refused: the event is
// set, the lock was free) or later through the owner. Owner must offer
// `bool try_enqueue(waiter_base*) noexcept` and befriend this class.
template <typename Owner, typename Receiver>
class operation : private waiter_base {
 public:
  operation(Owner* owner, Receiver r) noexcept(std::is_nothrow_move_constructible_v<Receiver>)
      : owner_(owner), receiver_(std::move(r)) {
    this->complete = &complete_impl;
  }
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  void start() noexcept {
    if (!owner_->try_enqueue(this)) {
      unifex::set_value(std::move(receiver_));
    }
  }

 private:
  static void complete_impl(waiter_base* w) noexcept {
    auto* self = static_cast<operation*>(w);
    unifex::set_value(std::move(self->receiver_));
  }

  Owner* owner_;
  Receiver receiver_;
};

// The sender of an owner's wait or lock: completes with no value, never with
// an error or as done.
template <typename Owner>
class sender {
 public:
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = false;

  template <typename Receiver>
  operation<Owner, std::remove_cvref_t<Receiver>> connect(Receiver&& r) const {
    return {owner_, std::forward<Receiver>(r)};
  }

 private:
  friend Owner;
  explicit sender(Owner* owner) noexcept : owner_(owner) {}
  Owner* owner_;
};

}  // namespace unifex::_waiter
