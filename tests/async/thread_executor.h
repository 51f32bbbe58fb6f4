#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <unifex/inplace_stop_token.hpp>
#include <unifex/receiver_concepts.hpp>
#include <unifex/scheduler_concepts.hpp>

namespace async_test {

// One worker thread running queued work in order; the destructor runs what is
// still queued and joins. Its scheduler completes schedule operations on the
// worker.
class ThreadExecutor {
 public:
  ThreadExecutor() : worker_([this] { Run(); }) {}
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;
  ~ThreadExecutor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }

  void Execute(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  std::thread::id Id() const noexcept { return worker_.get_id(); }

  struct Scheduler {
    ThreadExecutor* exe;

    template <typename Receiver>
    struct Operation {
      ThreadExecutor* exe;
      Receiver receiver;
      void start() noexcept {
        exe->Execute([this] { unifex::set_value(std::move(receiver)); });
      }
    };

    struct Sender {
      template <template <class...> class Variant, template <class...> class Tuple>
      using value_types = Variant<Tuple<>>;
      template <template <class...> class Variant>
      using error_types = Variant<std::exception_ptr>;
      static constexpr bool sends_done = false;

      ThreadExecutor* exe;
      template <typename Receiver>
      Operation<std::remove_cvref_t<Receiver>> connect(Receiver&& r) const {
        return {exe, std::forward<Receiver>(r)};
      }
    };

    Sender schedule() const noexcept { return {exe}; }
  };

  Scheduler GetScheduler() noexcept { return {this}; }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

// A sender that completes with no value once Open() has been called, on the
// thread that calls it (or at once when already open). Lets a test hold a
// task suspended and release it from any thread.
class Gate {
 public:
  void Open() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_ = true;
      f = std::exchange(waiter_, {});
    }
    if (f) {
      f();
    }
  }

  bool HasWaiter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(waiter_);
  }

  template <typename Receiver>
  struct Operation {
    Gate* gate;
    Receiver receiver;
    void start() noexcept {
      std::unique_lock<std::mutex> lock(gate->mutex_);
      if (gate->opened_) {
        lock.unlock();
        unifex::set_value(std::move(receiver));
        return;
      }
      gate->waiter_ = [this] { unifex::set_value(std::move(receiver)); };
    }
  };

  struct Sender {
    template <template <class...> class Variant, template <class...> class Tuple>
    using value_types = Variant<Tuple<>>;
    template <template <class...> class Variant>
    using error_types = Variant<std::exception_ptr>;
    static constexpr bool sends_done = false;

    Gate* gate;
    template <typename Receiver>
    Operation<std::remove_cvref_t<Receiver>> connect(Receiver&& r) const {
      return {gate, std::forward<Receiver>(r)};
    }
  };

  Sender Wait() noexcept { return {this}; }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::function<void()> waiter_;
};

// A sender completing with the stop token its receiver offers.
struct TokenSender {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<unifex::inplace_stop_token>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = false;

  template <typename R>
  struct Op {
    R r;
    void start() noexcept {
      auto token = unifex::get_stop_token(r);
      unifex::set_value(std::move(r), token);
    }
  };
  template <typename R>
  Op<std::remove_cvref_t<R>> connect(R&& r) && {
    return {std::forward<R>(r)};
  }
};

// Refuses to start: throws before it has completed anything, as a scheduler
// over a null executor does.
struct ThrowingStartSender {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = false;

  template <typename R>
  struct Op {
    R r;
    void start() { throw std::runtime_error("Reference is null."); }
  };
  template <typename R>
  Op<std::remove_cvref_t<R>> connect(R&& r) const {
    return {std::forward<R>(r)};
  }
};

// A sender that never completes by itself: done once its receiver's stop
// token fires. Completing may destroy the operation, so nothing is touched
// after it.
struct UntilStopped {
  template <template <class...> class Variant, template <class...> class Tuple>
  using value_types = Variant<Tuple<>>;
  template <template <class...> class Variant>
  using error_types = Variant<std::exception_ptr>;
  static constexpr bool sends_done = true;

  template <typename R>
  struct Op {
    struct OnStop {
      Op* op;
      void operator()() noexcept { unifex::set_done(std::move(op->r)); }
    };
    R r;
    std::optional<unifex::inplace_stop_callback<OnStop>> cb;
    void start() noexcept { cb.emplace(unifex::get_stop_token(r), OnStop{this}); }
  };
  template <typename R>
  Op<std::remove_cvref_t<R>> connect(R&& r) && {
    return {std::forward<R>(r), std::nullopt};
  }
};

}  // namespace async_test
