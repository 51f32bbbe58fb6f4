#pragma once

#include "kelvoe/core/coroutine.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <mutex>

namespace kelvoe::sync::v2 {

// A lock-free mutual-exclusion lock for coroutines. A coroutine that asks for
// a held lock never blocks its thread: it suspends and is queued, and the
// holder's Unlock() hands the lock straight to the oldest waiter and resumes
// it on the unlocking thread, inside that Unlock() call. Waiters are served
// strictly in arrival order; nothing here allocates, each waiter's record
// lives in the frame of its Lock() task.
//
// The unlocked marker is the object's own address, so a Mutex is built in
// place and never copied or moved. It may be destroyed only when unlocked
// and nobody waits.
class Mutex {
 public:
  // The record of one waiting coroutine, made by Lock() in its own frame.
  struct Awaiter {
    // TryLock() of `mutex`: the uncontended path never suspends.
    [[nodiscard]] bool await_ready() const noexcept;
    // Stores `h`, then queues this record unless the lock was freed
    // meanwhile (false: go on at once, holding the lock).
    bool await_suspend(std::coroutine_handle<> h) noexcept;
    void await_resume() const noexcept {}

    Mutex* mutex;
    // Written before the record is published on `state_`.
    std::coroutine_handle<> handle;
    // Towards older arrivals while in `state_`, towards newer ones once the
    // holder has moved the record to `waiters_`.
    Awaiter* next;
  };

  Mutex() noexcept;
  ~Mutex();

  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;
  Mutex(Mutex&&) = delete;
  Mutex& operator=(Mutex&&) = delete;

  // The value of the state word while unlocked: this object's address.
  [[nodiscard]] std::uintptr_t UnlockedState() const noexcept;

  // Takes the lock when it is free and nobody waits; never waits or queues.
  [[nodiscard]] bool TryLock() noexcept;

  // Takes the lock (false: the caller goes on at once) or pushes `a` onto
  // the arrival stack (true: the caller stays suspended until an Unlock()
  // resumes `a->handle`). `a->handle` must be set beforehand.
  bool LockAndSuspend(Awaiter* a) noexcept;

  // Releases the lock, or hands it to the oldest waiter and resumes that
  // waiter on this thread before returning: Unlock() returns once the
  // resumed coroutine (and what it resumes in turn) suspends or finishes.
  // Only the holder calls it, once per acquisition.
  void Unlock() noexcept;

  // Unlock(), for std::unique_lock.
  void unlock() noexcept { Unlock(); }

  // A lazily started task that completes once the awaiting coroutine holds
  // the lock. Uncontended, it completes on the calling thread without
  // suspending; contended, the awaiting coroutine resumes on the thread of
  // the previous holder, inside its Unlock().
  [[nodiscard]] co::Task<void> Lock();

  // As Lock(), completing with a unique lock that owns the held lock. A
  // finished task whose result was never taken unlocks when destroyed.
  [[nodiscard]] co::Task<std::unique_lock<Mutex>> ScopedLock();

 private:
  // UnlockedState(): unlocked, `waiters_` null. 0: locked, nobody arrived
  // since the holder last emptied it. Otherwise: locked, the newest waiting
  // Awaiter, linked through `next` down to the oldest of that batch.
  // Read-modify-writes are seq_cst; plain loads only guess for them.
  std::atomic<std::uintptr_t> state_;
  // Waiters already taken out of `state_`, oldest first. Only the holder
  // touches it, so it passes between holders together with the lock.
  Awaiter* waiters_ = nullptr;
};

inline std::uintptr_t Mutex::UnlockedState() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }

}  // namespace kelvoe::sync::v2
