#pragma once

#include <cassert>
#include <concepts>
#include <coroutine>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "unifex/detail/frame_pool.hpp"
#include "unifex/detail/task_core.hpp"
#include "unifex/inplace_stop_token.hpp"
#include "unifex/receiver_concepts.hpp"
#include "unifex/sender_concepts.hpp"

namespace unifex {

namespace _task {

// Marks the await_suspend call running on this thread, so that a completion
// arriving inside it (same thread, before it returns) can be told from one
// arriving from elsewhere: the first lets the awaiting body go on from
// await_suspend, the second resumes it where it happens. Code that is not
// ours (an awaitable we do not know) runs under a null marker: a completion
// that comes back through it resumes the awaiting body at once, inside that
// code, rather than after it has returned.
struct inline_marker {
  const void* awaiter;
  bool completed = false;
  bool done = false;
};

// Initial-exec, like every per-thread word of this library: one load from
// the thread pointer instead of a __tls_get_addr call per access. It takes
// static TLS, which a library linked at start-up has, and which glibc
// keeps a small reserve of for a later dlopen.
[[gnu::tls_model("initial-exec")]] inline thread_local inline_marker* t_inline_marker = nullptr;

class marker_scope {
 public:
  explicit marker_scope(inline_marker* m) noexcept : prev_(std::exchange(t_inline_marker, m)) {}
  ~marker_scope() { t_inline_marker = prev_; }
  marker_scope(const marker_scope&) = delete;
  marker_scope& operator=(const marker_scope&) = delete;

 private:
  inline_marker* prev_;
};

// True (and the marker updated) when the completion of `awaiter` happens
// inside its own await_suspend.
inline bool complete_inline(const void* awaiter, bool done) noexcept {
  inline_marker* m = t_inline_marker;
  if (m == nullptr || m->awaiter != awaiter) {
    return false;
  }
  m->completed = true;
  m->done = done;
  return true;
}

// An awaitable that is neither a task nor a sender: its await_suspend is
// foreign code, so whatever completes inside it is handed over at once.
template <typename A>
concept plain_awaitable = requires(A& a) {
  { a.await_ready() } -> std::convertible_to<bool>;
  a.await_resume();
};

template <typename A>
class [[nodiscard]] foreign_awaiter {
 public:
  template <typename X>
  explicit foreign_awaiter(X&& x) : inner_(std::forward<X>(x)) {}

  bool await_ready() { return inner_.await_ready(); }

  template <typename Promise>
  decltype(auto) await_suspend(std::coroutine_handle<Promise> awaiting) {
    marker_scope barrier(nullptr);
    return inner_.await_suspend(awaiting);
  }

  decltype(auto) await_resume() { return inner_.await_resume(); }

 private:
  A inner_;
};

}  // namespace _task

// Awaits a task's frame from another task: no ready shortcut, the awaited
// body starts at once on the awaiting thread and, when it ends, control goes
// straight back to the awaiting body, without any queue, on the thread that
// ended it. A child that finishes inside await_suspend's own resume of it,
// with no foreign code in between, lets the awaiting body go on from there
// (await_suspend returns false) rather than resuming it from inside the
// child, so loops of awaits on tasks that finish at once run in constant
// stack even where the compiler emits no tail calls. A child that finishes
// anywhere else, also inside a foreign callback on this thread, resumes the
// awaiting body at once.
// Owns the frame from construction; await_resume destroys it after taking the
// result (also when rethrowing), and so does the destructor while it still
// holds it.
template <typename T>
class [[nodiscard]] task_awaiter {
 public:
  explicit task_awaiter(task_handle<T> h) noexcept : handle_(h) {}
  // Only before await_suspend.
  task_awaiter(task_awaiter&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  task_awaiter& operator=(task_awaiter&&) = delete;
  ~task_awaiter() {
    if (handle_.coro) {
      handle_.coro.destroy();
    }
  }

  bool await_ready() const noexcept { return false; }

  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    parent_ = continuation_handle{awaiting};
    handle_.promise->continuation_ = continuation_handle{this, &on_value, &on_done};
    if constexpr (requires { awaiting.promise().stoken_; }) {
      handle_.promise->stoken_ = awaiting.promise().stoken_;
    }
    _task::inline_marker marker{this};
    {
      _task::marker_scope scope(&marker);
      handle_.coro.resume();
    }
    // Past this point only the marker on this stack is read: a child that
    // suspended may already have finished elsewhere and resumed the body.
    if (!marker.completed) {
      return true;
    }
    if (marker.done) {
      parent_.done().resume();
      return true;
    }
    return false;
  }

  T await_resume() {
    struct destroy_frame {
      std::coroutine_handle<> coro;
      ~destroy_frame() { coro.destroy(); }
    };
    task_handle<T> h = std::exchange(handle_, {});
    destroy_frame guard{h.coro};
    return h.promise->result_.take_value();
  }

 private:
  // The child's final suspension.
  static std::coroutine_handle<> on_value(void* self) noexcept {
    if (_task::complete_inline(self, false)) {
      return std::noop_coroutine();
    }
    return static_cast<task_awaiter*>(self)->parent_.resume();
  }
  static std::coroutine_handle<> on_done(void* self) noexcept {
    if (_task::complete_inline(self, true)) {
      return std::noop_coroutine();
    }
    return static_cast<task_awaiter*>(self)->parent_.done();
  }

  task_handle<T> handle_;
  continuation_handle parent_;
};

// Awaits a sender from a task: connects it (in await_suspend, so the awaiter
// may be moved until then) with a receiver that offers the task's stop token,
// and resumes the task on whatever thread completes the sender; a sender that
// completes inside start(), on the starting thread, lets the task go on from
// await_suspend without nesting. An error is rethrown from the await; done
// ends the task as done.
template <typename Sender>
class [[nodiscard]] sender_awaiter {
  using value_type = sender_value_t<Sender>;
  using value_storage = std::conditional_t<std::is_void_v<value_type>, std::monostate, value_type>;

  struct receiver {
    sender_awaiter* self;

    template <typename... Vs>
    void set_value(Vs&&... vs) && noexcept {
      try {
        self->result_.template emplace<1>(std::forward<Vs>(vs)...);
      } catch (...) {
        self->result_.template emplace<2>(std::current_exception());
      }
      self->finish();
    }
    void set_error(std::exception_ptr e) && noexcept {
      self->result_.template emplace<2>(std::move(e));
      self->finish();
    }
    void set_done() && noexcept {
      if (!_task::complete_inline(self, true)) {
        self->parent_.done().resume();
      }
    }
    inplace_stop_token get_stop_token() const noexcept { return self->stoken_; }
  };

  using operation = connect_result_t<Sender, receiver>;

 public:
  template <typename S>
  explicit sender_awaiter(S&& s) : sender_(std::forward<S>(s)) {}

  // Only before await_suspend.
  sender_awaiter(sender_awaiter&& other) noexcept(std::is_nothrow_move_constructible_v<Sender>)
      : sender_(std::move(other.sender_)) {
    assert(!other.connected_);
  }
  sender_awaiter& operator=(sender_awaiter&&) = delete;

  ~sender_awaiter() {
    if (connected_) {
      op_.~operation();
    }
  }

  bool await_ready() const noexcept { return false; }

  // Throws what connect or a throwing start throws; the task body then sees
  // it at the co_await.
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    parent_ = continuation_handle{awaiting};
    if constexpr (requires { awaiting.promise().stoken_; }) {
      stoken_ = awaiting.promise().stoken_;
    }
    ::new (static_cast<void*>(&op_)) operation(unifex::connect(std::move(sender_), receiver{this}));
    connected_ = true;
    _task::inline_marker marker{this};
    {
      _task::marker_scope scope(&marker);
      unifex::start(op_);
    }
    // Past this point only the marker on this stack is read: a completion on
    // another thread may already have resumed the task and destroyed this.
    if (!marker.completed) {
      return true;
    }
    if (marker.done) {
      parent_.done().resume();
      return true;
    }
    return false;
  }

  value_type await_resume() {
    if (result_.index() == 2) {
      std::rethrow_exception(std::move(std::get<2>(result_)));
    }
    if constexpr (!std::is_void_v<value_type>) {
      return std::move(std::get<1>(result_));
    }
  }

 private:
  void finish() noexcept {
    if (!_task::complete_inline(this, false)) {
      parent_.resume().resume();
    }
  }

  Sender sender_;
  continuation_handle parent_;
  inplace_stop_token stoken_;
  std::variant<std::monostate, value_storage, std::exception_ptr> result_;
  bool connected_ = false;
  union {
    operation op_;
  };
};

namespace _task {

// Common part of every task promise: whom to resume, the stop token and the
// result slot, in this order.
template <typename T>
struct promise_storage {
  continuation_handle continuation_;
  inplace_stop_token stoken_;
  task_result<T> result_;
};

template <typename T>
struct promise_return : promise_storage<T> {
  template <typename U = T>
    requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    this->result_.set_value(std::forward<U>(value));
  }
};

template <>
struct promise_return<void> : promise_storage<void> {
  void return_void() noexcept { this->result_.set_value(); }
};

struct final_awaiter {
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
    // The continuation may destroy this frame; only its answer is used.
    return h.promise().continuation_.resume();
  }
  void await_resume() const noexcept {}
};

}  // namespace _task

// The promise every task type derives from. It provides the result slot, the
// final suspension (symmetric transfer to the continuation; the frame is left
// for its owner to destroy), done propagation and the default await_transform.
// It provides neither get_return_object nor initial_suspend: the task type
// that derives from it does. Frames come from the per-thread frame cache.
template <typename T>
struct task_promise : _task::promise_return<T>, _frame::pooled {
  // 0 empty, 1 value, 2 exception.
  int result_state() const noexcept { return this->result_.state(); }
  bool has_exception() const noexcept { return this->result_.has_exception(); }
  // Moves the value out; rethrows a stored exception.
  T take_value() { return this->result_.take_value(); }
  std::exception_ptr take_exception() noexcept { return this->result_.take_exception(); }

  void unhandled_exception() noexcept { this->result_.set_exception(std::current_exception()); }

  _task::final_awaiter final_suspend() noexcept { return {}; }

  // Something this task awaited completed as done: so does the task.
  std::coroutine_handle<> unhandled_done() noexcept { return this->continuation_.done(); }

  // Task-likes (rvalues) become a task_awaiter, senders a sender_awaiter,
  // other awaitables a foreign_awaiter (an lvalue is awaited in place);
  // anything else is awaited as it is.
  template <typename X>
  decltype(auto) await_transform(X&& x) {
    if constexpr (_task::task_like<X>) {
      static_assert(std::is_rvalue_reference_v<X&&>, "co_await a task as an rvalue: co_await std::move(t)");
      return task_awaiter<_task::task_value_t<X>>{static_cast<std::remove_cvref_t<X>&&>(x).release_task_handle()};
    } else if constexpr (sender<X>) {
      return sender_awaiter<std::remove_cvref_t<X>>{std::forward<X>(x)};
    } else if constexpr (_task::plain_awaitable<std::remove_reference_t<X>>) {
      using held = std::conditional_t<std::is_lvalue_reference_v<X>, X, std::remove_cvref_t<X>>;
      return _task::foreign_awaiter<held>{std::forward<X>(x)};
    } else {
      return std::forward<X>(x);
    }
  }
};

// Lazily started coroutine task. Awaited from another task it runs at once on
// the awaiting thread; it has no scheduler affinity, so after a suspension it
// continues on whichever thread resumed it. Also a sender (connect, spawn,
// sync_wait) completing with its value, its exception or done.
template <typename T>
class [[nodiscard]] task {
 public:
  struct promise_type : task_promise<T> {
    task get_return_object() noexcept { return task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
  };

  task(task&& other) noexcept : coro_(std::exchange(other.coro_, {})) {}
  task& operator=(task other) noexcept {
    std::swap(coro_, other.coro_);
    return *this;
  }
  ~task() {
    if (coro_) {
      coro_.destroy();
    }
  }

  // Gives the frame up (for awaiting or connecting); the task is left empty.
  task_handle<T> release_task_handle() && noexcept {
    std::coroutine_handle<promise_type> h = std::exchange(coro_, {});
    return {h, h ? &h.promise() : nullptr};
  }

 private:
  explicit task(std::coroutine_handle<promise_type> h) noexcept : coro_(h) {}

  std::coroutine_handle<promise_type> coro_;
};

}  // namespace unifex
