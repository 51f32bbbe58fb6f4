#pragma once

#include "kelvoe/core/coroutine.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kelvoe::sync {

// A test-and-set lock for coroutines that spins a bounded number of times
// and then yields to its executor before trying again. No queue and no
// fairness: whichever exchange comes first wins, and a coroutine that has
// yielded may be overtaken any number of times.
class SpinMutex {
 public:
  // `spin_count`: extra flag reads per spinning pass before a yield; zero or
  // negative reads the flag once per pass.
  explicit SpinMutex(int spin_count) noexcept;
  ~SpinMutex();

  SpinMutex(SpinMutex const&) = delete;
  SpinMutex& operator=(SpinMutex const&) = delete;
  SpinMutex(SpinMutex&&) = delete;
  SpinMutex& operator=(SpinMutex&&) = delete;

  // One exchange of the flag; true when the lock was free and is now held.
  [[nodiscard]] bool TryLock() noexcept;

  // Frees the lock; wakes nobody, spinners see it at their next read.
  // Only the holder calls it: a non-holder's Unlock() frees it for everyone.
  void Unlock() noexcept;

  // Unlock(), for std::unique_lock.
  void unlock() noexcept { Unlock(); }

  // A lazily started task that completes once the awaiting coroutine holds
  // the lock. Uncontended it completes at once on the calling thread;
  // otherwise it spins, yields through kelvoe::ctx::Yield and retries, so
  // the caller resumes on whichever thread its executor resumes it on.
  [[nodiscard]] co::Task<void> Lock();

  // As Lock(), completing with a unique lock that owns the held lock. A
  // finished task whose result was never taken unlocks when destroyed.
  [[nodiscard]] co::Task<std::unique_lock<SpinMutex>> ScopedLock();

 private:
  std::int32_t spin_count_;
  // true while held. Taken by a seq_cst exchange, freed by a release store;
  // spinning reads are relaxed loads that only hint when to retry.
  std::atomic<bool> locked_{false};
};

}  // namespace kelvoe::sync
