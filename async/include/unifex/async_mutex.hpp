#pragma once

#include <atomic>
#include <cassert>

#include "unifex/detail/waiter.hpp"

namespace unifex {

// A mutex for asynchronous code. Waiters queue without blocking a thread and
// get the lock in the order they queued: unlock() hands it to the oldest
// waiter and completes that waiter inline, on the unlocking thread, before it
// returns. Not movable: the unlocked value of the state word is the mutex's
// own address.
class async_mutex {
  using waiter_base = _waiter::waiter_base;

 public:
  template <typename Receiver>
  using lock_operation = _waiter::operation<async_mutex, Receiver>;
  // Completes with no value once the lock is held: at once when it was free,
  // else inside the unlock() that hands it over.
  using lock_sender = _waiter::sender<async_mutex>;

  async_mutex() noexcept : state_(static_cast<void*>(this)) {}
  async_mutex(const async_mutex&) = delete;
  async_mutex& operator=(const async_mutex&) = delete;
  ~async_mutex() {
    assert(state_.load(std::memory_order_relaxed) == unlocked_state());
  }

  // Takes the lock when it is free; never waits.
  bool try_lock() noexcept {
    void* expected = unlocked_state();
    return state_.compare_exchange_strong(expected, nullptr, std::memory_order_acquire, std::memory_order_relaxed);
  }

  [[nodiscard]] lock_sender async_lock() noexcept { return lock_sender{this}; }

  // Only the holder unlocks, once per acquisition.
  void unlock() noexcept;

  // The state word: unlocked_state() when free, nullptr when held with no
  // waiters, otherwise the newest waiter still to be sorted into the FIFO.
  // A try-lock elsewhere must be exactly try_lock()'s compare-exchange.
  std::atomic<void*>& state_word() noexcept { return state_; }
  void* unlocked_state() const noexcept { return const_cast<void*>(static_cast<const void*>(this)); }

 private:
  template <typename, typename>
  friend class _waiter::operation;

  // false when the lock was taken instead of queueing.
  bool try_enqueue(waiter_base* w) noexcept {
    void* old = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (old == unlocked_state()) {
        if (state_.compare_exchange_weak(old, nullptr, std::memory_order_acquire, std::memory_order_relaxed)) {
          return false;
        }
        continue;
      }
      w->next = static_cast<waiter_base*>(old);
      if (state_.compare_exchange_weak(old, static_cast<void*>(w), std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
  }

  // See state_word(). Acquire when the lock is taken or the queue is taken
  // over, release when it is freed or a waiter is pushed.
  std::atomic<void*> state_;
  // Waiters in FIFO order, oldest first; only the holder touches it.
  waiter_base* pending_ = nullptr;
};

inline void async_mutex::unlock() noexcept {
  if (pending_ == nullptr) {
    void* old = state_.load(std::memory_order_relaxed);
    if (old == nullptr &&
        state_.compare_exchange_strong(old, unlocked_state(), std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
    assert(old != nullptr && old != unlocked_state());
    // Waiters were pushed newest first: reverse them into FIFO order.
    auto* w = static_cast<waiter_base*>(state_.exchange(nullptr, std::memory_order_acquire));
    waiter_base* fifo = nullptr;
    while (w != nullptr) {
      waiter_base* next = w->next;
      w->next = fifo;
      fifo = w;
      w = next;
    }
    pending_ = fifo;
  }
  waiter_base* next_owner = pending_;
  pending_ = next_owner->next;
  next_owner->complete(next_owner);
}

}  // namespace unifex
