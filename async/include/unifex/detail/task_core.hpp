#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "unifex/inplace_stop_token.hpp"
#include "unifex/receiver_concepts.hpp"

namespace unifex {

// Whom a finished task hands control to: a coroutine (resumed by symmetric
// transfer) or the operation state of a connected task. The table has two
// entries, one for a value/error completion and one for a done completion;
// each returns the coroutine to transfer to next.
class continuation_handle {
 public:
  using fn = std::coroutine_handle<>(void*) noexcept;

  continuation_handle() noexcept = default;

  // Resumes h; a done completion is passed on to h's promise through its
  // unhandled_done().
  template <typename Promise>
    requires requires(Promise& p) {
      { p.unhandled_done() } noexcept -> std::convertible_to<std::coroutine_handle<>>;
    }
  explicit continuation_handle(std::coroutine_handle<Promise> h) noexcept
      : self_(h.address()), resume_(&resume_coroutine), done_(&done_coroutine<Promise>) {}

  continuation_handle(void* self, fn* resume, fn* done) noexcept : self_(self), resume_(resume), done_(done) {}

  explicit operator bool() const noexcept { return resume_ != nullptr; }

  std::coroutine_handle<> resume() const noexcept { return resume_ != nullptr ? resume_(self_) : std::noop_coroutine(); }
  std::coroutine_handle<> done() const noexcept { return done_ != nullptr ? done_(self_) : std::noop_coroutine(); }

 private:
  static std::coroutine_handle<> resume_coroutine(void* address) noexcept {
    return std::coroutine_handle<>::from_address(address);
  }
  template <typename Promise>
  static std::coroutine_handle<> done_coroutine(void* address) noexcept {
    return std::coroutine_handle<Promise>::from_address(address).promise().unhandled_done();
  }

  void* self_ = nullptr;
  fn* resume_ = nullptr;
  fn* done_ = nullptr;
};

template <typename T>
struct task_promise;

// A task's frame handed over by its owner: the coroutine and its promise seen
// as the common promise of every task type.
template <typename T>
struct task_handle {
  std::coroutine_handle<> coro;
  task_promise<T>* promise = nullptr;
};

// Result slot of a task: empty, a value, or an exception. A state word and a
// union rather than a std::variant: every task sets, takes and destroys it
// once, and the plain switch on the state costs less than a visit.
template <typename T>
class task_result {
 public:
  using value_storage = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  task_result() noexcept {}
  task_result(const task_result&) = delete;
  task_result& operator=(const task_result&) = delete;
  ~task_result() { reset(); }

  // 0 empty, 1 value, 2 exception.
  int state() const noexcept { return static_cast<int>(state_); }
  bool has_exception() const noexcept { return state_ == kException; }

  // Releases what the slot held first; a throwing construction leaves it
  // empty.
  template <typename... U>
  void set_value(U&&... u) {
    reset();
    ::new (static_cast<void*>(std::addressof(value_))) value_storage(std::forward<U>(u)...);
    state_ = kValue;
  }
  void set_exception(std::exception_ptr e) noexcept {
    reset();
    ::new (static_cast<void*>(std::addressof(exception_))) std::exception_ptr(std::move(e));
    state_ = kException;
  }

  std::exception_ptr take_exception() noexcept {
    std::exception_ptr e = std::move(exception_);
    reset();
    return e;
  }

  // The stored value, to be moved from; only in state 1. The slot keeps the
  // moved-from value until it is reset or destroyed.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U&& value() noexcept {
    return std::move(value_);
  }

  // Moves the value out; rethrows a stored exception.
  T take_value() {
    if (state_ == kException) {
      std::rethrow_exception(take_exception());
    }
    if constexpr (std::is_void_v<T>) {
      reset();
    } else {
      T v = std::move(value_);
      reset();
      return v;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kValue = 1;
  static constexpr std::uint32_t kException = 2;

  void reset() noexcept {
    if (state_ == kException) [[unlikely]] {
      release_exception();
    } else if constexpr (!std::is_trivially_destructible_v<value_storage>) {
      if (state_ == kValue) {
        value_.~value_storage();
      }
    }
    state_ = kEmpty;
  }

  [[gnu::noinline]] void release_exception() noexcept { exception_.~exception_ptr(); }

  std::uint32_t state_ = kEmpty;
  union {
    value_storage value_;
    std::exception_ptr exception_;
  };
};

namespace _task {

// A task connected to a receiver. Owns the frame; the receiver is completed
// from the task's final suspension, on the thread that finished it.
template <typename T, typename Receiver>
class operation {
 public:
  template <typename R>
  operation(task_handle<T> h, R&& r) noexcept(std::is_nothrow_constructible_v<Receiver, R>)
      : handle_(h), receiver_(std::forward<R>(r)) {}

  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  ~operation() {
    if (handle_.coro) {
      handle_.coro.destroy();
    }
  }

  void start() noexcept {
    handle_.promise->continuation_ = continuation_handle{this, &on_resume, &on_done};
    handle_.promise->stoken_ = unifex::get_stop_token(receiver_);
    handle_.coro.resume();
  }

 private:
  static std::coroutine_handle<> on_resume(void* self) noexcept {
    auto* op = static_cast<operation*>(self);
    auto& result = op->handle_.promise->result_;
    if (result.has_exception()) {
      unifex::set_error(std::move(op->receiver_), result.take_exception());
    } else {
      try {
        if constexpr (std::is_void_v<T>) {
          result.take_value();
          unifex::set_value(std::move(op->receiver_));
        } else {
          // Straight from the slot: the receiver takes the value before it
          // may destroy this operation, and with it the frame. Only a
          // by-value parameter's construction can throw here.
          unifex::set_value(std::move(op->receiver_), result.value());
        }
      } catch (...) {
        unifex::set_error(std::move(op->receiver_), std::current_exception());
      }
    }
    return std::noop_coroutine();
  }

  static std::coroutine_handle<> on_done(void* self) noexcept {
    auto* op = static_cast<operation*>(self);
    unifex::set_done(std::move(op->receiver_));
    return std::noop_coroutine();
  }

  task_handle<T> handle_;
  Receiver receiver_;
};

template <typename X>
concept task_like = requires(X&& x) {
  { static_cast<std::remove_cvref_t<X>&&>(x).release_task_handle() } noexcept;
};

template <typename H>
struct handle_value;
template <typename T>
struct handle_value<task_handle<T>> {
  using type = T;
};

// T of a task-like X, from the handle it releases.
template <typename X>
using task_value_t =
    typename handle_value<decltype(std::declval<std::remove_cvref_t<X>&&>().release_task_handle())>::type;

}  // namespace _task

}  // namespace unifex
