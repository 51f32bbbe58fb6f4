/*
 * Keeps two flags under one mutex and lets waiters sleep until one of them is set, while a count
 * of waiters holds back the destructor.
 */
#include "kelvoe/sync/condition.h"

namespace kelvoe::sync {

Condition::Condition(bool satisfied) : satisfied_(satisfied) {}

Condition::~Condition() {
  std::unique_lock lock(mutex_);
  satisfied_ = false;
  failed_ = true;
  destroying_ = true;
  cv_.notify_all();
  // The wait gives up the mutex, which the woken threads need in order to leave Wait().
  cv_.wait(lock, [this] { return waiting_ == 0; });
}

void Condition::Init(bool satisfied) {
  std::lock_guard lock(mutex_);
  satisfied_ = satisfied;
  failed_ = false;
}

bool Condition::Wait() const {
  std::unique_lock lock(mutex_);
  if (failed_) {
    return satisfied_;
  }
  ++waiting_;
  bool result = true;
  while (!satisfied_) {
    // A spurious wake-up finds neither flag set and goes back to sleep.
    cv_.wait(lock);
    if (failed_) {
      result = satisfied_;
      break;
    }
  }
  if (--waiting_ == 0 && destroying_) {
    cv_.notify_all();
  }
  return result;
}

void Condition::Satisfy() {
  std::lock_guard lock(mutex_);
  satisfied_ = true;
  failed_ = false;
  cv_.notify_all();
}

void Condition::Fail() {
  std::lock_guard lock(mutex_);
  satisfied_ = false;
  failed_ = true;
  cv_.notify_all();
}

Condition::operator bool() const {
  std::lock_guard lock(mutex_);
  return satisfied_;
}

}  // namespace kelvoe::sync
