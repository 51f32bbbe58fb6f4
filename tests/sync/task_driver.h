#pragma once

#include <gtest/gtest.h>

#include <coroutine>
#include <utility>
#include <vector>

#include "kelvoe/core/coroutine.h"

namespace kelvoe::sync::test {

// Starts tasks from plain test code the way an awaiting task would: the body
// runs at once on the calling thread until its first suspension. The frames
// are kept and destroyed with the driver, which expects them all finished;
// a frame still suspended is leaked rather than destroyed under a mutex
// that may still link its waiter record.
class TaskDriver {
 public:
  TaskDriver() = default;
  TaskDriver(TaskDriver const&) = delete;
  TaskDriver& operator=(TaskDriver const&) = delete;

  ~TaskDriver() {
    for (auto frame : frames_) {
      if (frame.done()) {
        frame.destroy();
      } else {
        ADD_FAILURE() << "a started task never finished";
      }
    }
  }

  template <class T>
  void Start(co::Task<T> task) {
    auto handle = std::move(task).release_task_handle();
    frames_.push_back(handle.coro);
    handle.coro.resume();
  }

  bool AllDone() const {
    for (auto frame : frames_) {
      if (!frame.done()) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::coroutine_handle<>> frames_;
};

// A point where a test coroutine parks until the test opens it. Opening
// resumes the parked coroutine on the opening thread, inside Open().
class Gate {
 public:
  auto Wait() noexcept {
    struct Awaiter {
      Gate* gate;
      bool await_ready() const noexcept { return gate->open_; }
      void await_suspend(std::coroutine_handle<> h) noexcept { gate->parked_ = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }

  void Open() {
    open_ = true;
    if (auto h = std::exchange(parked_, {})) {
      h.resume();
    }
  }

  bool Parked() const noexcept { return static_cast<bool>(parked_); }

 private:
  bool open_ = false;
  std::coroutine_handle<> parked_;
};

}  // namespace kelvoe::sync::test
