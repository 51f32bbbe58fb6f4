#pragma once

#include <coroutine>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>

#include "kelvo/common/util/exception.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/detail/current_thread_context.h"
#include "kelvoe/core/res.h"
#include "kelvoe/core/thread_context.h"
#include "kelvoe/panic/panic.h"

namespace kelvoe::co {

namespace details {

inline constexpr char const* kNeverUsedText =
    "It makes no sense to create a coroutine but never use it !\n"
    "Perhaps use 'co_await your_co_func()' or 'your_co_func().Sync()' ?";

// Puts a task's captured context back into the calling thread's
// g_thread_ctx; one copy of the code for every task and awaiter type.
[[gnu::noinline]] inline void Restore(core::details::ThreadContext const& captured) {
  core::details::AssignChanged(core::details::CurrentThreadContext(), captured);
}

// Wraps whatever the base promise turns an awaited value into, so that the
// task's thread context is back in place before the body looks at the result,
// on whichever thread resumed it. Refers to the promise's context, which
// outlives every awaiter in its frame and is never written after creation.
template <typename Inner>
struct ContextAwaiter {
  Inner inner;
  core::details::ThreadContext const* ctx;

  bool await_ready() { return inner.await_ready(); }

  template <typename Promise>
  decltype(auto) await_suspend(std::coroutine_handle<Promise> awaiting) {
    return inner.await_suspend(awaiting);
  }

  decltype(auto) await_resume() {
    Restore(*ctx);
    return inner.await_resume();
  }
};

// The thread context a task captures when it is made, apart from the promise
// template so that every Task<T> shares one copy of the code that copies and
// releases it.
struct CapturedContext {
  // Copied from the creating thread; never written afterwards.
  core::details::ThreadContext thread_ctx;

  [[gnu::noinline]] CapturedContext() : CapturedContext(core::details::CurrentThreadContext()) {}
  [[gnu::noinline]] ~CapturedContext() {}
  CapturedContext(CapturedContext const&) = delete;
  CapturedContext& operator=(CapturedContext const&) = delete;

 private:
  // A copy of `from`, its executor name copied out of line: code served
  // inline names none, and then the copy calls nothing.
  explicit CapturedContext(core::details::ThreadContext const& from)
      : thread_ctx{from.ctx, res::Executor{{std::string(), from.exe.index, from.exe.context_id}}, from.served_ctx} {
    if (!from.exe.name.empty()) [[unlikely]] CopyName(from.exe.name);
  }

  [[gnu::noinline]] void CopyName(std::string const& name) { thread_ctx.exe.name = name; }
};

}  // namespace details

// A lazily started coroutine task that carries the framework context of the
// place it was made: creating it copies the calling thread's g_thread_ctx,
// and every resumption of its body, on whatever thread, puts that copy back.
//
// A task must be awaited (co_await std::move(task)), spawned, or run with
// Sync(); dropping one that still owns its unstarted frame stops the process.
// Awaiting a task runs it at once on the awaiting thread (symmetric
// transfer); an exception that leaves its body is rethrown at the await.
// Works in both directions with unifex::task.
template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct Promise;
  using promise_type = Promise;

  Task(Task&& other) noexcept
      : handle(std::exchange(other.handle, {})), used(other.used), location(other.location) {
    other.used = true;
  }

  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Release();
      handle = std::exchange(other.handle, {});
      used = other.used;
      location = other.location;
      other.used = true;
    }
    return *this;
  }

  ~Task() { Release(); }

  // Gives the frame up to an awaiter, a scope or sync_wait.
  unifex::task_handle<T> release_task_handle() && noexcept {
    used = true;
    auto h = std::exchange(handle, {});
    return {h, h ? &h.promise() : nullptr};
  }

  // Runs the task and blocks the calling thread until it has finished; the
  // body starts on this thread and may continue on others. Returns its value
  // or rethrows its exception. Do not call it on an executor thread that the
  // task needs in order to finish.
  T Sync() && {
    auto result = unifex::sync_wait(std::move(*this));
    if (!result) throw kelvo::common::util::KelvoException("Task ended without a result: it was stopped.");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

 private:
  Task(std::coroutine_handle<Promise> h, std::source_location loc) noexcept : handle(h), location(loc) {}

  void Release() noexcept {
    if (!handle) return;
    if (!used) panic_details::Panic(location).wtf("{}", details::kNeverUsedText);
    std::exchange(handle, {}).destroy();
  }

  std::coroutine_handle<Promise> handle;
  bool used = false;
  std::source_location location;
};

// The captured context follows the base's continuation, stop token and
// result, and is destroyed before them.
template <typename T>
struct Task<T>::Promise : unifex::task_promise<T>, details::CapturedContext {
  Task get_return_object() noexcept {
    // This operation's own location: a task that is never used reports where
    // tasks are made, with T in the function name.
    return Task(std::coroutine_handle<Promise>::from_promise(*this), std::source_location::current());
  }

  struct InitialAwaiter {
    Promise* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    // Copying here rather than at the initial suspension keeps the only
    // throwing step inside the body, where it becomes the task's exception.
    void await_resume() const { details::Restore(promise->thread_ctx); }
  };

  InitialAwaiter initial_suspend() noexcept { return InitialAwaiter{this}; }

  template <typename X>
  auto await_transform(X&& x) {
    using Inner = decltype(unifex::task_promise<T>::await_transform(std::forward<X>(x)));
    // An awaitable passed by lvalue is awaited in place; anything else is
    // held by value for the duration of the await.
    using Held = std::conditional_t<std::is_lvalue_reference_v<Inner>, Inner, std::remove_cvref_t<Inner>>;
    return details::ContextAwaiter<Held>{unifex::task_promise<T>::await_transform(std::forward<X>(x)),
                                         &this->thread_ctx};
  }
};

}  // namespace kelvoe::co
