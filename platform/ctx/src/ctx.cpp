#include "kelvoe/ctx/ctx.h"

#include <coroutine>
#include <thread>
#include <utility>

#include "kelvo/co/kelvo_scheduler.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/expect_context.h"

namespace kelvoe::ctx {
namespace {

using core::details::ExpectContext;
using core::details::g_thread_ctx;

// Resumes the awaiting coroutine on `executor` (null: a timer thread of the
// host) once the delay has passed.
struct TimerAwaiter {
  core::Context* core;
  std::chrono::nanoseconds delay;
  const kelvo_executor_base_t* executor;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    // The timer may resume h before RunAfter returns: nothing of this
    // awaiter is touched afterwards.
    core->RunAfter(delay, executor, core::Context::ExecutorTask([h]() noexcept { h.resume(); }));
  }
  void await_resume() const noexcept {}
};

// A parameter of its own: the caller's duration may be a temporary that is
// gone by the time the lazily started body runs.
co::Task<void> SleepFor(std::chrono::nanoseconds duration, std::source_location loc) {
  auto core = ExpectContext(loc);
  // Wake up on the task's own executor, so the body goes on where it ran.
  const kelvo_executor_base_t* executor = nullptr;
  if (g_thread_ctx.exe.IsSet()) executor = core::Context::OpExe::GetRawRef(core->exe(g_thread_ctx.exe, loc));
  core::Context* raw = core.get();
  // A sleeping task holds its module only weakly, like any other task.
  core.reset();
  co_await TimerAwaiter{raw, duration, executor};
}

}  // namespace

core::Context::OpExe exe(res::Executor const& executor, std::source_location loc) {
  return ExpectContext(loc)->exe(executor, loc);
}

core::Context::OpLog log(std::source_location loc) { return ExpectContext(loc)->log(loc); }

co::Task<void> Sleep(std::chrono::nanoseconds const& duration, std::source_location loc) {
  return SleepFor(duration, loc);
}

co::Task<void> Yield(std::source_location loc) {
  if (!g_thread_ctx.exe.IsSet()) {
    std::this_thread::yield();
    co_return;
  }
  const kelvo_executor_base_t* executor = nullptr;
  {
    auto core = ExpectContext(loc);
    executor = core::Context::OpExe::GetRawRef(core->exe(g_thread_ctx.exe, loc));
  }
  // Through the scheduler: an executor that drops the task unrun (stopped)
  // ends this task as done instead of leaving it suspended for ever.
  co_await kelvo::co::KelvoScheduler(executor).schedule();
}

namespace init {

ctx::Executor Executor(std::string_view const& name, std::source_location loc) {
  res::Executor wanted;
  wanted.name = name;
  auto op = ExpectContext(loc)->exe(wanted, loc);
  ctx::Executor out(std::move(op.executor.name));
  out.index = op.executor.index;
  out.context_id = op.executor.context_id;
  return out;
}

std::shared_ptr<core::Context> GetCorePtr(std::source_location loc) { return ExpectContext(loc); }

}  // namespace init
}  // namespace kelvoe::ctx
