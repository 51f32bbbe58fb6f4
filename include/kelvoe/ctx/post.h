#pragma once

#include <concepts>
#include <source_location>
#include <type_traits>
#include <utility>

#include <unifex/async_scope.hpp>

#include "kelvo/co/kelvo_scheduler.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/context/op_pub.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/detail/current_thread_context.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/ctx/ctx.h"

namespace kelvoe::ctx {

// Resolves the executor and the calling thread's core context first, so an
// unknown or unusable executor throws before anything is counted in the
// scope. Leaves the calling thread's context naming the target executor.
template <typename F>
void Executor::Post(F f, std::source_location loc) const {
  static_assert(std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, co::Task<void>>,
                "Post takes a callable that returns co::Task<void>");
  auto resolved = ctx::exe(*this, loc);
  auto core = core::details::ExpectContext(loc);
  auto op = core->exe(resolved.executor, loc);
  kelvo::co::KelvoScheduler scheduler(core::Context::OpExe::GetRawRef(op));
  core::details::ThreadContext& thread_ctx = core::details::CurrentThreadContext();
  thread_ctx.ctx = core->weak_from_this();
  thread_ctx.exe = op.executor;
  thread_ctx.served_ctx.reset();
  // Created after the install, so the task captures the target's context.
  core->scope.spawn_on(scheduler,
                       core::details::HandedOnTask(core::details::RunPosted(std::move(f), core->weak_from_this(), loc)));
}

}  // namespace kelvoe::ctx
