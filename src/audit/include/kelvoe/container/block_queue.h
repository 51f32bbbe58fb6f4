#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelvoe::container {

/// Thrown by BlockQueue::Enqueue and BlockQueue::Dequeue once the queue is
/// stopped.
class BlockQueueStoppedException : public std::runtime_error {
 public:
  BlockQueueStoppedException() : std::runtime_error("BlockQueue is stopped") {}
};

/// Unbounded multi-producer queue with a blocking Dequeue. Stop is one-way:
/// it refuses new items and wakes every blocked consumer; items still queued
/// can be taken with TryDequeue. All operations are thread-safe.
template <class T>
class BlockQueue {
 public:
  BlockQueue() = default;
  /// Stops the queue; items still queued are discarded.
  ~BlockQueue() { Stop(); }

  BlockQueue(BlockQueue const&) = delete;
  BlockQueue& operator=(BlockQueue const&) = delete;

  /// Append `item` at the back and wake one waiter.
  /// Throws BlockQueueStoppedException once stopped (the item is untouched).
  void Enqueue(T&& item) {
    std::lock_guard lock(mutex_);
    if (!running) throw BlockQueueStoppedException();
    items_.push_back(std::move(item));
    cv_.notify_one();
  }

  /// Block until an item is there or the queue is stopped, then take the
  /// front item. Throws BlockQueueStoppedException once stopped, even when
  /// items remain (they stay for TryDequeue).
  T Dequeue() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !items_.empty() || !running; });
    if (!running) throw BlockQueueStoppedException();
    return TakeFront();
  }

  /// Take the front item if there is one; never blocks; works after Stop.
  std::optional<T> TryDequeue() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return TakeFront();
  }

  /// Refuse further items and wake every blocked Dequeue.
  void Stop() {
    std::lock_guard lock(mutex_);
    running = false;
    cv_.notify_all();
  }

 private:
  // Caller holds mutex_ and has checked that items_ is not empty.
  T TakeFront() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool running = true;  // guarded by mutex_
};

}  // namespace kelvoe::container
