#pragma once

#include "kelvoe/core/coroutine.h"

#include <unifex/async_mutex.hpp>

#include <mutex>

namespace kelvoe::sync::v1 {

// A coroutine mutex over unifex::async_mutex, with the calling shape of the
// other coroutine locks. Queueing, the order of waking and the thread on
// which a waiter resumes are those of unifex::async_mutex: a contended
// waiter resumes on the thread that unlocks, inside its Unlock().
//
// A new mutex is unlocked. The underlying mutex keeps its own address as the
// unlocked marker, so this one is neither copied nor moved either.
class Mutex {
 public:
  Mutex() = default;
  ~Mutex() = default;

  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;
  Mutex(Mutex&&) = delete;
  Mutex& operator=(Mutex&&) = delete;

  // Takes the lock when it is free; never waits or queues.
  [[nodiscard]] bool TryLock() noexcept;

  // Releases the lock, resuming the next waiter (if any) on this thread.
  // Only the holder calls it, once per acquisition.
  void Unlock() noexcept;

  // Unlock(), for std::unique_lock.
  void unlock() noexcept { Unlock(); }

  // A lazily started task that completes once the awaiting coroutine holds
  // the lock: at once on the calling thread when the lock is free, else on
  // the thread of the holder that hands it over.
  [[nodiscard]] co::Task<void> Lock();

  // As Lock(), completing with a unique lock that owns the held lock. A
  // finished task whose result was never taken unlocks when destroyed.
  [[nodiscard]] co::Task<std::unique_lock<Mutex>> ScopedLock();

 private:
  unifex::async_mutex mutex_;
};

}  // namespace kelvoe::sync::v1
