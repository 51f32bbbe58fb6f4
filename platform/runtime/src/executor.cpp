#include "kelvo/loopback/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kelvo/loopback/logger.h"

namespace kelvo::loopback {
namespace {

thread_local const Executor* t_current = nullptr;

void Unused(void*) {}

void ExecuteEntry(void* impl, kelvo_function_base_t* task) {
  if (task == nullptr || task->ops == nullptr) {
    return;
  }
  // Takes the callable over; the caller's record is left empty.
  Executor::Task taken(task);
  try {
    static_cast<Executor*>(impl)->Execute(std::move(taken));
  } catch (...) {
    // Out of memory while queueing: the task is dropped; nothing may cross the record.
  }
}

}  // namespace

Executor::Executor(ExecutorOptions options, Logger* logger)
    : options_(std::move(options)), logger_(logger), record_{&Unused,       &Unused, &Unused, &Unused, &Unused,
                                                             &ExecuteEntry, &Unused, &Unused, this} {
  const std::size_t count =
      options_.kind == ExecutorKind::kSingleThread ? 1 : std::max<std::size_t>(1, options_.threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this] { Work(); });
    // Thread names are limited to 15 characters; enough to spot an executor in a debugger.
    pthread_setname_np(workers_.back().native_handle(), options_.name.substr(0, 15).c_str());
  }
}

Executor::~Executor() { Stop(); }

const Executor* Executor::Current() noexcept { return t_current; }

bool Executor::TryExecute(Task& task) {
  if (task.Empty()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) {
    return false;
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

bool Executor::Execute(Task task) {
  if (task.Empty()) {
    return false;
  }
  if (TryExecute(task)) {
    return true;
  }
  if (logger_ != nullptr) {
    logger_->Log(KELVO_LOG_LEVEL_WARN, {"Executor [", options_.name, "] is stopped; task dropped."});
  }
  return false;
}

void Executor::Stop() {
  if (IsCurrent()) {
    if (logger_ != nullptr) {
      logger_->Log(KELVO_LOG_LEVEL_FATAL, {"Executor [", options_.name, "] stopped from its own thread."});
    }
    std::abort();
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

void Executor::Work() {
  t_current = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stopping and drained
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = Task();  // destroy before retaking the lock: the callable may post again
    lock.lock();
  }
}

}  // namespace kelvo::loopback
