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
/// can be taken with TryDequeue. All operations are thread-safe; none may
/// still be running when the queue is destroyed.
template <class T>
class BlockQueue {
 public:
  BlockQueue() = default;
  /// Stops the queue; items still queued are discarded.
  ~BlockQueue() { Stop(); }

  BlockQueue(BlockQueue const&) = delete;
  BlockQueue& operator=(BlockQueue const&) = delete;

  /// Append `item` at the back and wake one waiter, if one waits.
  /// Throws BlockQueueStoppedException once stopped (the item is untouched).
  void Enqueue(T&& item) {
    bool wake = false;
    {
      auto const lock = Acquire();
      if (!running) throw BlockQueueStoppedException();
      items_.push_back(std::move(item));
      wake = waiters_ > 0;
    }
    // Only when a consumer waits: one that is busy writing needs no wake-up.
    // Outside the mutex, so that the woken consumer does not block at once on
    // the mutex that this producer still holds. The waiter was counted under
    // the mutex before it slept, so the wake-up cannot miss it.
    if (wake) cv_.notify_one();
  }

  /// Block until an item is there or the queue is stopped, then take the
  /// front item. Throws BlockQueueStoppedException once stopped, even when
  /// items remain (they stay for TryDequeue).
  T Dequeue() {
    std::unique_lock lock = Acquire();
    while (items_.empty() && running) {
      ++waiters_;
      cv_.wait(lock);
      --waiters_;
    }
    if (!running) throw BlockQueueStoppedException();
    return TakeFront();
  }

  /// Take the front item if there is one; never blocks; works after Stop.
  std::optional<T> TryDequeue() {
    auto const lock = Acquire();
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
  // Longest run of pauses between two tries of Acquire; the runs double
  // from 1, so a thread pauses at most 127 times before it blocks.
  static constexpr int kMaxPauses = 64;

  // The mutex is held only for an append or a removal. A thread that finds
  // it taken tries again for a short while, backing off so as not to pull the
  // mutex away from its holder, before it blocks: sleeping in the kernel, and
  // the wake-up that the holder then owes, cost far more than such a wait.
  std::unique_lock<std::mutex> Acquire() {
    for (int pauses = 1; pauses <= kMaxPauses; pauses *= 2) {
      if (mutex_.try_lock()) return std::unique_lock(mutex_, std::adopt_lock);
      for (int i = 0; i < pauses; ++i) Pause();
    }
    return std::unique_lock(mutex_);
  }

  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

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
  int waiters_ = 0;     // threads blocked in Dequeue; guarded by mutex_
};

}  // namespace kelvoe::container
