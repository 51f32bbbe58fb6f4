#pragma once

#include <condition_variable>
#include <mutex>

namespace kelvoe::sync {

// A settable, re-armable condition that blocks whole threads until it is
// satisfied or failed. For thread code: called from a coroutine it blocks the
// executor thread that runs it.
//
// Every operation takes the internal mutex, also the const ones; an error
// from locking it is thrown as std::system_error and leaves the flags as
// they were. Any number of threads may call any operation at once.
class Condition {
 public:
  // Armed (`satisfied` false) or already satisfied; never failed.
  explicit Condition(bool satisfied);

  // Fails the condition, so that threads still inside Wait() return false,
  // and waits until all of them have left before the members go.
  ~Condition();

  Condition(Condition const&) = delete;
  Condition& operator=(Condition const&) = delete;
  Condition(Condition&&) = delete;
  Condition& operator=(Condition&&) = delete;

  // Re-arms (false) or satisfies (true) the condition and clears the failure.
  // Wakes nobody: a thread already blocked in Wait() sees the new value only
  // at its next wake-up.
  void Init(bool satisfied);

  // Blocks the calling thread until the condition is satisfied (true) or
  // failed (false); returns at once when it already is. The caller goes on
  // on its own thread.
  bool Wait() const;

  // Marks the condition satisfied and wakes every waiter.
  void Satisfy();

  // Marks the condition failed and wakes every waiter; their Wait() returns
  // false.
  void Fail();

  // Whether the condition is satisfied; never waits beyond the mutex.
  explicit operator bool() const;

 private:
  friend struct ConditionTestPeer;

  // Notified with the mutex held, by Satisfy, Fail and the last thread to
  // leave Wait() of a condition that is being destroyed.
  mutable std::condition_variable cv_;
  mutable std::mutex mutex_;
  // Both guarded by mutex_ and never both true; writers set them as a pair.
  bool satisfied_;
  bool failed_ = false;
  // Threads inside Wait(); guarded by mutex_. The destructor waits for zero,
  // because the woken threads still reacquire mutex_ and read the flags.
  mutable int waiting_ = 0;
  bool destroying_ = false;
};

}  // namespace kelvoe::sync
