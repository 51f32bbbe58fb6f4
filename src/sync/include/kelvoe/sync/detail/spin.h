#pragma once

#include <atomic>

namespace kelvoe::sync::detail {

// One spinning pass of SpinMutex::Lock(): reads `locked` up to
// spin_count + 1 times (once when spin_count <= 0). True as soon as a read
// sees the lock free (the caller tries to take it again), false when the
// budget ran out (the caller yields first). Plain loads, no pause hint: the
// caller's exchange alone decides who gets the lock.
template <class Flag>
[[nodiscard]] bool SpinUntilFree(Flag const& locked, int spin_count) noexcept {
  // The budget is counted down only while it is positive, so no count, not
  // even the most negative one, can overflow it.
  for (int n = spin_count;; --n) {
    if (!locked.load(std::memory_order_relaxed)) {
      return true;
    }
    if (n <= 0) {
      return false;
    }
  }
}

}  // namespace kelvoe::sync::detail
