#pragma once

// An executor record for tests: one thread running queued tasks in order.
// The queue is a fixed ring, so queueing allocates nothing. It can be told to
// leave tasks in the passed record instead of taking them over.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "kelvo/c/records.h"
#include "kelvo/util/function.h"

namespace kelvo_test {

class FakeExecutor {
 public:
  using Task = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

  FakeExecutor() : thread_([this] { Run(); }) {}

  ~FakeExecutor() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  FakeExecutor(const FakeExecutor&) = delete;
  FakeExecutor& operator=(const FakeExecutor&) = delete;

  const kelvo_executor_base_t* Record() const noexcept { return &record_; }
  std::thread::id ThreadId() const noexcept { return thread_.get_id(); }

  // When false, execute only counts the call and leaves the task in the record.
  void SetTakeOver(bool take) {
    std::lock_guard lock(mutex_);
    take_over_ = take;
  }

  int ExecuteCalls() {
    std::lock_guard lock(mutex_);
    return execute_calls_;
  }

  // While held, tasks are queued but not run.
  void SetHold(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    cv_.notify_all();
  }

  // Destroys every queued task without running it, as a runtime does when it
  // stops.
  void DropQueued() {
    std::unique_lock lock(mutex_);
    while (count_ > 0) {
      Task task = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      lock.unlock();
      task = Task();
      lock.lock();
    }
  }

  // Blocks until every queued task has run.
  void Drain() {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [this] { return count_ == 0 && !running_; });
  }

 private:
  static void Execute(void* impl, kelvo_function_base_t* task) {
    auto& self = *static_cast<FakeExecutor*>(impl);
    {
      std::lock_guard lock(self.mutex_);
      ++self.execute_calls_;
      if (!self.take_over_) {
        return;
      }
      self.ring_[(self.head_ + self.count_) % self.ring_.size()] = Task(task);
      ++self.count_;
    }
    self.cv_.notify_one();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || (count_ > 0 && !hold_); });
      if (count_ == 0 || hold_) {
        return;
      }
      Task task = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      running_ = true;
      lock.unlock();
      task();
      task = Task();
      lock.lock();
      running_ = false;
      idle_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::array<Task, 16> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool take_over_ = true;
  bool hold_ = false;
  int execute_calls_ = 0;
  kelvo_executor_base_t record_{nullptr, nullptr, nullptr, nullptr, nullptr, &Execute, nullptr, nullptr, this};
  std::thread thread_;
};

}  // namespace kelvo_test
