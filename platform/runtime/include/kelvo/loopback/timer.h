#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kelvo/c/records.h"
#include "kelvo/util/function.h"

namespace kelvo::loopback {

class Logger;

// Runs executor tasks after a delay. One thread keeps the deadlines (steady
// clock); when one is due, its task is handed to the target executor's
// execute entry, so the task itself runs on that executor's thread, never on
// the timer's.
class Timer {
 public:
  using Id = std::uint64_t;
  using Task = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

  // Starts the thread. `logger` (may be null) must outlive the timer.
  explicit Timer(Logger* logger);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Stop().
  ~Timer();

  // Hands `task` to `executor` once `delay` has passed (at once for a delay of
  // zero or less). Thread-safe. Returns an id for Cancel, never 0; after Stop()
  // the task is destroyed unrun and the result is 0. A null executor throws
  // KelvoException "Reference is null.".
  Id After(std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor, Task task);

  // The same for a task record, which is taken over (left empty).
  Id After(std::chrono::nanoseconds delay, const kelvo_executor_base_t* executor, kelvo_function_base_t* task) {
    return After(delay, executor, Task(task));
  }

  // Destroys the task of `id` unrun when it has not been handed on yet;
  // returns whether it did. Thread-safe.
  bool Cancel(Id id);

  // Stops the thread; pending tasks are destroyed unrun. Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    const kelvo_executor_base_t* executor;
    Task task;
  };
  using Key = std::pair<Clock::time_point, Id>;

  void Run();

  Logger* logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, Entry> entries_;                         // guarded by mutex_; ordered by deadline, then id
  std::unordered_map<Id, Clock::time_point> due_by_id_;  // guarded by mutex_
  Id next_id_ = 1;                                       // guarded by mutex_
  bool stopping_ = false;                                // guarded by mutex_
  std::thread thread_;
};

}  // namespace kelvo::loopback
