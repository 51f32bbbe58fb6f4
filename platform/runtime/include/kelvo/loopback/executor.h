#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/c/records.h"
#include "kelvo/util/function.h"

namespace kelvo::loopback {

class Logger;

enum class ExecutorKind {
  kThreadPool,    // `threads` workers take tasks in queue order; tasks may overlap
  kSingleThread,  // one worker: tasks run one after the other, in queue order
};

struct ExecutorOptions {
  std::string name;
  ExecutorKind kind = ExecutorKind::kThreadPool;
  std::size_t threads = 2;  // ignored by kSingleThread; at least one
};

// A named executor behind kelvo_executor_base_t: a FIFO queue served by its
// own threads. execute never runs a task inline, also not when called from one
// of the executor's threads, so a coroutine that reschedules itself always
// goes through the queue.
class Executor {
 public:
  using Task = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

  // Starts the threads. `logger` (may be null) receives the executor's own
  // warnings and must outlive it.
  Executor(ExecutorOptions options, Logger* logger);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Stop().
  ~Executor();

  const std::string& Name() const noexcept { return options_.name; }
  ExecutorKind Kind() const noexcept { return options_.kind; }
  std::size_t ThreadCount() const noexcept { return workers_.size(); }

  // The record that framework code schedules on. Valid as long as the executor.
  const kelvo_executor_base_t* Record() const noexcept { return &record_; }

  // Queues `task` to run once on one of the executor's threads. Thread-safe.
  // After Stop() the task is destroyed without running, a Warn line is
  // written, and the result is false.
  bool Execute(Task task);

  // Like Execute, but a task that is refused after Stop() stays in `task`
  // for the caller to deal with, and nothing is logged.
  bool TryExecute(Task& task);

  // True when the calling thread is one of this executor's threads.
  bool IsCurrent() const noexcept { return Current() == this; }

  // The executor whose thread is calling, or null.
  static const Executor* Current() noexcept;

  // Refuses new tasks, runs those already queued, joins the threads.
  // Idempotent. Must not be called from one of the executor's own threads.
  void Stop();

 private:
  void Work();

  ExecutorOptions options_;
  Logger* logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::vector<std::thread> workers_;
  kelvo_executor_base_t record_;
};

}  // namespace kelvo::loopback
