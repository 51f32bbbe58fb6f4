#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kelvo/c/function.h"
#include "kelvo/util/function.h"

namespace kelvo::loopback::test {

using Callback = kelvo::util::Function<kelvo_function_rpc_callback_ops_t>;
using ServiceFunc = kelvo::util::Function<kelvo_function_service_func_ops_t>;
using Task = kelvo::util::Function<kelvo_function_executor_task_ops_t>;

// A one-shot signal to wait for instead of sleeping.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it did not open within the limit, so a broken test fails instead of hanging.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records every completion of one call.
class CallProbe {
 public:
  Callback MakeCallback() {
    return Callback([this](std::uint32_t code) {
      {
        std::lock_guard lock(mutex_);
        ++count_;
        code_ = code;
        thread_ = std::this_thread::get_id();
      }
      done_.Open();
    });
  }

  bool Wait() { return done_.Wait(); }

  int Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::uint32_t Code() const {
    std::lock_guard lock(mutex_);
    return code_;
  }
  std::thread::id Thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::uint32_t code_ = 0xFFFFFFFF;
  std::thread::id thread_;
  Latch done_;
};

}  // namespace kelvo::loopback::test
