#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

namespace unifex {

class inplace_stop_source;
class inplace_stop_token;
template <typename F>
class inplace_stop_callback;

namespace _stop {

// Node of the source's intrusive list of registered callbacks.
class callback_base {
 public:
  callback_base(const callback_base&) = delete;
  callback_base& operator=(const callback_base&) = delete;

 protected:
  using execute_fn = void(callback_base*) noexcept;
  explicit callback_base(execute_fn* fn) noexcept : execute_(fn) {}
  ~callback_base() = default;

 private:
  friend class ::unifex::inplace_stop_source;

  execute_fn* execute_;
  callback_base* next_ = nullptr;
  // Address of the pointer that points at this node; null when not listed.
  callback_base** prev_ptr_ = nullptr;
  // Set by the stopping thread while this callback runs; the callback's own
  // destructor clears the flag it points to when it runs inside the callback.
  bool* removed_during_callback_ = nullptr;
  // false until the stopping thread has returned from this callback
  // (release by the stopping thread, acquire by a destructor on another one).
  std::atomic<bool> callback_completed_{false};
};

}  // namespace _stop

// Owner of a stop state. Not movable: tokens and callbacks point at it.
class inplace_stop_source {
 public:
  inplace_stop_source() noexcept = default;
  inplace_stop_source(const inplace_stop_source&) = delete;
  inplace_stop_source& operator=(const inplace_stop_source&) = delete;
  ~inplace_stop_source() { assert(callbacks_ == nullptr); }

  // Runs every registered callback on the calling thread, then returns true;
  // false when stop had already been requested. Thread-safe.
  bool request_stop() noexcept;

  bool stop_requested() const noexcept {
    return (state_.load(std::memory_order_acquire) & kStopRequested) != 0;
  }

  inplace_stop_token get_token() noexcept;

 private:
  template <typename F>
  friend class inplace_stop_callback;

  // Registers cb; false (and nothing registered) when stop was already requested.
  bool try_add_callback(_stop::callback_base* cb) noexcept;
  void remove_callback(_stop::callback_base* cb) noexcept;

  std::uint8_t lock() noexcept;
  void unlock(std::uint8_t old_state) noexcept;

  static constexpr std::uint8_t kStopRequested = 1;
  static constexpr std::uint8_t kLocked = 2;

  // kStopRequested | kLocked bits; kLocked is a spin lock over the list
  // (acquire on lock, release on unlock).
  std::atomic<std::uint8_t> state_{0};
  _stop::callback_base* callbacks_ = nullptr;
  std::thread::id notifying_thread_;
};

// Cheap handle on a source; a default token never stops.
class inplace_stop_token {
 public:
  inplace_stop_token() noexcept = default;

  bool stop_requested() const noexcept { return source_ != nullptr && source_->stop_requested(); }
  bool stop_possible() const noexcept { return source_ != nullptr; }

  friend bool operator==(const inplace_stop_token&, const inplace_stop_token&) noexcept = default;

 private:
  friend class inplace_stop_source;
  template <typename F>
  friend class inplace_stop_callback;

  explicit inplace_stop_token(inplace_stop_source* source) noexcept : source_(source) {}

  inplace_stop_source* source_ = nullptr;
};

inline inplace_stop_token inplace_stop_source::get_token() noexcept { return inplace_stop_token{this}; }

// Calls f once when stop is requested on the token's source: inside the
// constructor when stop already was requested, else on the thread that calls
// request_stop(). The destructor deregisters; when f is running on another
// thread at that moment, it waits until f has returned.
template <typename F>
class inplace_stop_callback final : private _stop::callback_base {
 public:
  template <typename Fn>
  explicit inplace_stop_callback(inplace_stop_token token, Fn&& fn) noexcept(
      std::is_nothrow_constructible_v<F, Fn>)
      : callback_base(&execute_impl), source_(token.source_), fn_(std::forward<Fn>(fn)) {
    if (source_ != nullptr && !source_->try_add_callback(this)) {
      // Stop was requested already.
      source_ = nullptr;
      fn_();
    }
  }

  ~inplace_stop_callback() {
    if (source_ != nullptr) {
      source_->remove_callback(this);
    }
  }

 private:
  static void execute_impl(callback_base* cb) noexcept {
    static_cast<inplace_stop_callback*>(cb)->fn_();
  }

  inplace_stop_source* source_;
  F fn_;
};

template <typename F>
inplace_stop_callback(inplace_stop_token, F) -> inplace_stop_callback<F>;

inline std::uint8_t inplace_stop_source::lock() noexcept {
  std::uint8_t old = state_.load(std::memory_order_relaxed);
  for (;;) {
    while ((old & kLocked) != 0) {
      std::this_thread::yield();
      old = state_.load(std::memory_order_relaxed);
    }
    if (state_.compare_exchange_weak(old, static_cast<std::uint8_t>(old | kLocked),
                                     std::memory_order_acquire, std::memory_order_relaxed)) {
      return old;
    }
  }
}

inline void inplace_stop_source::unlock(std::uint8_t old_state) noexcept {
  state_.store(old_state, std::memory_order_release);
}

inline bool inplace_stop_source::request_stop() noexcept {
  std::uint8_t old = lock();
  if ((old & kStopRequested) != 0) {
    unlock(old);
    return false;
  }
  notifying_thread_ = std::this_thread::get_id();
  // Publish the stop under the lock so that no callback is added after this.
  state_.store(kStopRequested | kLocked, std::memory_order_release);
  while (callbacks_ != nullptr) {
    _stop::callback_base* cb = callbacks_;
    callbacks_ = cb->next_;
    if (callbacks_ != nullptr) {
      callbacks_->prev_ptr_ = &callbacks_;
    }
    cb->prev_ptr_ = nullptr;
    bool removed_during_callback = false;
    cb->removed_during_callback_ = &removed_during_callback;
    unlock(kStopRequested);

    cb->execute_(cb);

    if (!removed_during_callback) {
      cb->removed_during_callback_ = nullptr;
      cb->callback_completed_.store(true, std::memory_order_release);
    }
    lock();
  }
  unlock(kStopRequested);
  return true;
}

inline bool inplace_stop_source::try_add_callback(_stop::callback_base* cb) noexcept {
  std::uint8_t old = lock();
  if ((old & kStopRequested) != 0) {
    unlock(old);
    return false;
  }
  cb->next_ = callbacks_;
  cb->prev_ptr_ = &callbacks_;
  if (callbacks_ != nullptr) {
    callbacks_->prev_ptr_ = &cb->next_;
  }
  callbacks_ = cb;
  unlock(old);
  return true;
}

inline void inplace_stop_source::remove_callback(_stop::callback_base* cb) noexcept {
  std::uint8_t old = lock();
  if (cb->prev_ptr_ != nullptr) {
    // Still listed: the callback has not run and now never will.
    *cb->prev_ptr_ = cb->next_;
    if (cb->next_ != nullptr) {
      cb->next_->prev_ptr_ = cb->prev_ptr_;
    }
    unlock(old);
    return;
  }
  const std::thread::id notifier = notifying_thread_;
  unlock(old);
  // Taken off the list by request_stop(): it is running or has run.
  if (notifier == std::this_thread::get_id()) {
    // Destroyed from inside its own callback (or after it, on the same
    // thread): tell the stopping loop not to touch it again.
    if (cb->removed_during_callback_ != nullptr) {
      *cb->removed_during_callback_ = true;
    }
  } else {
    while (!cb->callback_completed_.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
  }
}

}  // namespace unifex
