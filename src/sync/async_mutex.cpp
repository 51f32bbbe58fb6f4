/*
 * Forwards to the wrapped unifex mutex; ScopedLock() awaits Lock() first, so the guard it returns
 * adopts a lock already held.
 */
#include "kelvoe/sync/async_mutex.h"

namespace kelvoe::sync::v1 {

bool Mutex::TryLock() noexcept { return mutex_.try_lock(); }

void Mutex::Unlock() noexcept { mutex_.unlock(); }

co::Task<void> Mutex::Lock() { co_await mutex_.async_lock(); }

co::Task<std::unique_lock<Mutex>> Mutex::ScopedLock() {
  co_await Lock();
  co_return std::unique_lock<Mutex>(*this, std::adopt_lock);
}

}  // namespace kelvoe::sync::v1
