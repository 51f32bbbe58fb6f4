#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kelvoe/sync/barrier.h"
#include "kelvoe/sync/condition.h"

namespace kelvoe::sync {

// Reads the private waiter count, so a test can tell that a thread is
// really asleep inside Wait() instead of guessing with a sleep.
struct ConditionTestPeer {
  static int Waiting(Condition const& c) {
    std::lock_guard lock(c.mutex_);
    return c.waiting_;
  }

  // Returns once `n` threads are blocked inside Wait().
  static void AwaitWaiters(Condition const& c, int n) {
    while (Waiting(c) < n) {
      std::this_thread::yield();
    }
  }
};

struct BarrierTestPeer {
  static Condition const& Cond(Barrier const& b) { return b.condition_; }
  static std::int64_t Remaining(Barrier const& b) { return b.remaining_.load(); }
};

}  // namespace kelvoe::sync
