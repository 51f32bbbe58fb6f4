#pragma once

#include <atomic>
#include <cassert>

#include "unifex/detail/waiter.hpp"

namespace unifex {

// An event that stays set until reset. async_wait() completes at once when the
// event is set, otherwise inside the set() call that sets it, on that thread.
// Thread-safe; not movable (waiters point at it).
class async_manual_reset_event {
  using waiter_base = _waiter::waiter_base;

 public:
  template <typename Receiver>
  using operation = _waiter::operation<async_manual_reset_event, Receiver>;
  using wait_sender = _waiter::sender<async_manual_reset_event>;

  explicit async_manual_reset_event(bool start_signalled = false) noexcept
      : state_(start_signalled ? static_cast<void*>(this) : nullptr) {}
  async_manual_reset_event(const async_manual_reset_event&) = delete;
  async_manual_reset_event& operator=(const async_manual_reset_event&) = delete;
  ~async_manual_reset_event() {
    [[maybe_unused]] void* s = state_.load(std::memory_order_relaxed);
    assert(s == nullptr || s == static_cast<void*>(this));  // nobody still waiting
  }

  // Sets the event and completes every waiter, inline, on this thread. The
  // event is not touched after the last waiter's completion, so that waiter
  // may destroy it.
  void set() noexcept {
    void* old = state_.exchange(static_cast<void*>(this), std::memory_order_acq_rel);
    if (old == static_cast<void*>(this)) {
      return;
    }
    auto* w = static_cast<waiter_base*>(old);
    while (w != nullptr) {
      waiter_base* next = w->next;
      w->complete(w);
      w = next;
    }
  }

  // Unsets a set event; no effect otherwise.
  void reset() noexcept {
    void* expected = static_cast<void*>(this);
    state_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

  bool ready() const noexcept {
    return state_.load(std::memory_order_acquire) == static_cast<const void*>(this);
  }

  [[nodiscard]] wait_sender async_wait() noexcept { return wait_sender{this}; }

 private:
  template <typename, typename>
  friend class _waiter::operation;

  // false when the event is set (the waiter is not queued).
  bool try_enqueue(waiter_base* w) noexcept {
    void* old = state_.load(std::memory_order_acquire);
    do {
      if (old == static_cast<void*>(this)) {
        return false;
      }
      w->next = static_cast<waiter_base*>(old);
    } while (!state_.compare_exchange_weak(old, static_cast<void*>(w), std::memory_order_release,
                                           std::memory_order_acquire));
    return true;
  }

  // this: set; nullptr: not set, no waiters; else the newest waiter, which
  // links the older ones. Release on enqueue and on set, acquire on reading.
  std::atomic<void*> state_;
};

}  // namespace unifex
