/*
 * Runs delayed tasks from one background thread, handing each to its executor once its deadline
 * has passed. Pending work sits in two maps that change together under the mutex: one ordered by
 * deadline, which the thread reads from the front, and one from id to deadline, which lets Cancel
 * rebuild the ordered key. Stop discards what is still pending and joins the thread.
 */
#include "kelvo/loopback/timer.h"

#include <pthread.h>

#include <algorithm>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/logger.h"

namespace kelvo::loopback {

Timer::Timer(Logger* logger) : logger_(logger) {
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), "kelvo-timer");
}

Timer::~Timer() { Stop(); }

Timer::Id Timer::After(std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor, Task task) {
  if (executor == nullptr) {
    throw kelvo::common::util::KelvoException("Reference is null.");
  }
  if (task.Empty()) {
    return 0;
  }
  // Capped at a century so that the deadline cannot overflow.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  const Clock::time_point due = Clock::now() + std::clamp(delay, std::chrono::nanoseconds::zero(), kLongest);
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    if (logger_ != nullptr) {
      logger_->Log(KELVO_LOG_LEVEL_WARN, {"Timer is stopped; task dropped."});
    }
    return 0;
  }
  const Id id = next_id_++;
  // Only a new front entry needs a wake-up: if the thread sleeps until 50 ms, a task due at 20 ms
  // must cut that short, while one due at 80 ms need not.
  const bool earliest = entries_.empty() || Key{due, id} < entries_.begin()->first;
  entries_.emplace(Key{due, id}, Entry{executor, std::move(task)});
  due_by_id_.emplace(id, due);
  if (earliest) {
    wake_.notify_one();
  }
  return id;
}

bool Timer::Cancel(Id id) {
  Task dropped;  // destroyed after the lock is released: its destructor may be anyone's code
  std::lock_guard lock(mutex_);
  const auto found = due_by_id_.find(id);
  if (found == due_by_id_.end()) {
    return false;
  }
  auto entry = entries_.find(Key{found->second, id});
  dropped = std::move(entry->second.task);
  entries_.erase(entry);
  due_by_id_.erase(found);
  return true;
}

void Timer::Stop() {
  std::map<Key, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
    // Swapped out so that the tasks' destructors run after the lock is released and the thread has
    // been joined.
    dropped.swap(entries_);
    due_by_id_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Timer::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto first = entries_.begin();
    // A copy: the entry may be cancelled while the lock is released.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // Both maps forget the entry before the unlock, so a Cancel from here on returns false, and
    // the executor may call After or Cancel without deadlock.
    Entry entry = std::move(first->second);
    due_by_id_.erase(first->first.second);
    entries_.erase(first);
    lock.unlock();
    entry.executor->execute(entry.executor->impl, entry.task.Base());
    entry.task = Task();  // whatever the executor did not take
    lock.lock();
  }
}

}  // namespace kelvo::loopback
