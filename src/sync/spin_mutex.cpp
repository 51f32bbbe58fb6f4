/*
 * Takes the lock with one atomic exchange and, while that fails, alternates bounded read-only
 * spinning with yields to the executor.
 */
#include "kelvoe/sync/spin_mutex.h"

#include "kelvoe/ctx/ctx.h"
#include "kelvoe/sync/detail/spin.h"

#include <cassert>
#include <source_location>

namespace kelvoe::sync {

SpinMutex::SpinMutex(int spin_count) noexcept : spin_count_(spin_count) {}

SpinMutex::~SpinMutex() { assert(!locked_.load(std::memory_order_relaxed) && "spin mutex destroyed while held"); }

bool SpinMutex::TryLock() noexcept { return !locked_.exchange(true); }

void SpinMutex::Unlock() noexcept { locked_.store(false, std::memory_order_release); }

co::Task<void> SpinMutex::Lock() {
  while (!TryLock()) {
    // With a spin count of 2, three reads that all find the flag set lead to one yield; a clear
    // read goes straight back to the exchange.
    if (!detail::SpinUntilFree(locked_, spin_count_)) {
      co_await ctx::Yield(std::source_location::current());
    }
  }
}

co::Task<std::unique_lock<SpinMutex>> SpinMutex::ScopedLock() {
  co_await Lock();
  co_return std::unique_lock<SpinMutex>(*this, std::adopt_lock);
}

}  // namespace kelvoe::sync
