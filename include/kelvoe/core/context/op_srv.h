#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <unifex/async_scope.hpp>
#include <unifex/inline_scheduler.hpp>
#include <unifex/task.hpp>

#include "kelvo/c/function.h"
#include "kelvo/c/types.h"
#include "kelvo/co/kelvo_scheduler.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/status.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/context/detail/report.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/context/service.h"
#include "kelvoe/core/context/status.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/detail/current_thread_context.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/core/res.h"

namespace kelvoe::core {

namespace details {

// What a record's `handler` slot holds once a function is served.
template <typename Req, typename Rsp>
using ServerHandler = std::function<co::Task<kelvo::rpc::Status>(kelvo::rpc::ContextRef, Req const&, Rsp&)>;

// What a record's `invoker` slot holds; the last argument is the record's
// `handler` slot, looked at only when a request arrives.
template <typename Req, typename Rsp>
using ServerInvoker =
    std::function<unifex::task<kelvo::rpc::Status>(kelvo::rpc::ContextRef, Req const&, Rsp&, std::any&)>;

// What the core may put in a record's `serve_hook` slot: it then receives the
// standardized handler instead of the record.
template <typename Req, typename Rsp>
using ServeHook = std::function<void(ServerHandler<Req, Rsp>, std::weak_ptr<Context>, res::Executor)>;

// The completion callback the runtime passes with each request.
using StatusCB = kelvo::util::Function<kelvo_function_rpc_callback_ops_t>;

using ServiceFunc = kelvo::util::Function<kelvo_function_service_func_ops_t>;

template <typename F, typename Req, typename Rsp>
concept ServedHandler = std::copy_constructible<F> && std::invocable<F&, Req const&, Rsp&> &&
                        (std::is_void_v<std::invoke_result_t<F&, Req const&, Rsp&>> ||
                         std::same_as<std::invoke_result_t<F&, Req const&, Rsp&>, co::Task<void>>);

// Owns the completion callback of one request and answers it exactly once.
// A request dropped before it was answered (its task destroyed unstarted
// because the scope no longer takes work, or never built for lack of memory)
// is answered 1003 from the destructor.
class PendingStatus {
 public:
  explicit PendingStatus(kelvo_function_base_t* callback) noexcept : callback_(callback) {}
  PendingStatus(PendingStatus&&) noexcept = default;
  PendingStatus& operator=(PendingStatus&&) = delete;
  ~PendingStatus() { Answer(status::kContextGone); }

  // Invokes and releases the callback; later calls do nothing.
  void Answer(std::uint32_t code) noexcept {
    if (!callback_) return;
    callback_(code);
    callback_ = StatusCB();
  }

 private:
  StatusCB callback_;
};

template <typename Req, typename Rsp>
unifex::task<kelvo::rpc::Status> InvokeServed(kelvo::rpc::ContextRef ctx, Req const& req, Rsp& rsp,
                                              std::any& handler_slot) {
  if (!handler_slot.has_value()) co_return kelvo::rpc::Status(status::kNotServed);
  // The slot is only read here, before the first suspension: the record may
  // move when the vector grows.
  auto& handler = std::any_cast<ServerHandler<Req, Rsp>&>(handler_slot);
  co_return co_await handler(ctx, req, rsp);
}

// One request that reached a live core context. `service` belongs to the
// registered callable, which outlives every request it delivers; `core`
// keeps the context alive until the request is answered.
template <typename Req, typename Rsp>
unifex::task<void> RunRequest(kelvo::rpc::ContextRef ctx, Req const* req, Rsp* rsp,
                              res::Service<Req, Rsp> const& service, std::shared_ptr<Context> core,
                              PendingStatus pending) {
  std::uint32_t code = status::kHandlerFailed;
  std::exception_ptr failure;
  try {
    auto& record = core->GetServiceContext(service, std::source_location::current());
    auto& invoker = std::any_cast<ServerInvoker<Req, Rsp>&>(record.invoker);
    kelvo::rpc::Status const result = co_await invoker(ctx, *req, *rsp, record.handler);
    code = result.Code();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ReportError(*core, std::source_location::current(), "Serving [{}] failed: {}", service.name,
                DescribeException(failure));
  }
  pending.Answer(code);
}

// The callable registered with the runtime for a function of InitFunc.
template <typename Req, typename Rsp>
struct ServiceCallback {
  res::Service<Req, Rsp> service;
  // Weak: a registered function never keeps its module alive.
  std::weak_ptr<Context> context;

  void operator()(kelvo_rpc_context_base_t const* ctx, void const* req, void* rsp,
                  kelvo_function_base_t* callback) const noexcept {
    PendingStatus pending(callback);
    std::shared_ptr<Context> core = context.lock();
    if (!core) {
      pending.Answer(status::kContextGone);
      return;
    }
    try {
      // Starts at once on this thread; a handler that does not suspend has
      // answered before spawn returns. The request task takes over the one
      // strong reference: the scope is reached before the argument moves it.
      core->scope.spawn_on(unifex::inline_scheduler{},
                           RunRequest<Req, Rsp>(ctx, static_cast<Req const*>(req), static_cast<Rsp*>(rsp), service,
                                                std::move(core), std::move(pending)));
    } catch (...) {
      // Only building or spawning the task can throw; whoever held `pending`
      // last has answered it.
    }
  }
};

// Keeps a registered callable at one heap address, for a runtime that keeps
// the record's address instead of taking the callable over; the record that
// owns this holder moves when the service vector grows.
struct StableServiceFunc {
  std::unique_ptr<ServiceFunc> func;

  void operator()(kelvo_rpc_context_base_t const* ctx, void const* req, void* rsp,
                  kelvo_function_base_t* callback) const noexcept {
    (*func)(ctx, req, rsp, callback);
  }
};

template <typename Req, typename Rsp, typename F>
co::Task<kelvo::rpc::Status> RunStandardized(F& handler, Req const& req, Rsp& rsp) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Req const&, Rsp&>>) {
    handler(req, rsp);
  } else {
    co_await handler(req, rsp);
  }
  co_return kelvo::rpc::Status();
}

// A handler of (request, response) in the uniform form; its result travels in
// the response, so the status is 0 whenever it returns.
template <typename Req, typename Rsp, typename F>
struct StandardizedHandler {
  F handler;

  co::Task<kelvo::rpc::Status> operator()(kelvo::rpc::ContextRef, Req const& req, Rsp& rsp) {
    return RunStandardized<Req, Rsp, F>(handler, req, rsp);
  }
};

template <typename Req, typename Rsp, typename Std>
co::Task<kelvo::rpc::Status> RunInline(Std& handler, std::weak_ptr<Context> const& core, kelvo::rpc::ContextRef ctx,
                                       Req const& req, Rsp& rsp) {
  // The handler's task is created after this, so it captures the served
  // context and gets it back on every resumption.
  SetChanged(CurrentThreadContext(), core, kNoExecutor, std::optional<kelvo::rpc::ContextRef>(ctx));
  co_return co_await handler(ctx, req, rsp);
}

// Serving without a hop: the handler starts on the delivering thread. Its
// caller holds the core context strongly and has answered 1003 for a
// vanished one.
template <typename Req, typename Rsp, typename Std>
struct InlineServing {
  Std handler;
  std::weak_ptr<Context> core;

  co::Task<kelvo::rpc::Status> operator()(kelvo::rpc::ContextRef ctx, Req const& req, Rsp& rsp) {
    return RunInline<Req, Rsp, Std>(handler, core, ctx, req, rsp);
  }
};

template <typename Std>
struct ExecutorServed {
  Std handler;
  std::weak_ptr<Context> core;
  res::Executor executor;
};

// The frame shares the serving state, since the handler is called after the
// hop, when the record may have moved.
template <typename Req, typename Rsp, typename Std>
co::Task<kelvo::rpc::Status> RunOnExecutor(std::shared_ptr<ExecutorServed<Std>> served, kelvo::rpc::ContextRef ctx,
                                           Req const& req, Rsp& rsp) {
  std::shared_ptr<Context> core = served->core.lock();
  if (!core) co_return kelvo::rpc::Status(status::kContextGone);
  std::optional<kelvo::co::KelvoScheduler> scheduler;
  std::exception_ptr failure;
  try {
    auto op = core->exe(served->executor, std::source_location::current());
    scheduler.emplace(Context::OpExe::GetRawRef(op));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ReportError(*core, std::source_location::current(), "Serving on executor [{}] failed: {}", served->executor.name,
                DescribeException(failure));
    co_return kelvo::rpc::Status(status::kExecutorUnavailable);
  }
  co_await scheduler->schedule();
  SetChanged(CurrentThreadContext(), served->core, served->executor, std::optional<kelvo::rpc::ContextRef>(ctx));
  co_return co_await served->handler(ctx, req, rsp);
}

// Serving on an executor: each request hops there once before the handler
// starts. The core context is held strongly from the start to the end of the
// request.
template <typename Req, typename Rsp, typename Std>
struct ExecutorServing {
  std::shared_ptr<ExecutorServed<Std>> served;

  co::Task<kelvo::rpc::Status> operator()(kelvo::rpc::ContextRef ctx, Req const& req, Rsp& rsp) const {
    return RunOnExecutor<Req, Rsp, Std>(served, ctx, req, rsp);
  }
};

}  // namespace details

// Server functions: registration, invocation and serving.
// What Context::srv() returns: the context and the caller's location, which
// every log line and error of these operations carries.
struct Context::OpSrv {
  Context* ctx;
  std::source_location loc;

  // Registers `name` (as the module spells it; registered as
  // WrapRpcFuncName(name)) with the runtime and returns its handle. Requests
  // are answered 1002 until a handler is served on it. Throws KelvoException
  // "Failed to register server func [{}]." when the runtime refuses (the
  // record stays appended) and "Reference is null." without an RPC handle.
  template <typename Req, typename Rsp>
  res::Service<Req, Rsp> InitFunc(std::string_view name) const {
    return DoInitFunc<Req, Rsp>(name).first;
  }

  // InitFunc, also returning the new record; the reference is valid until the
  // next record is appended. The invoker is in place before the runtime can
  // deliver a request.
  template <typename Req, typename Rsp>
  std::pair<res::Service<Req, Rsp>, ServiceContext&> DoInitFunc(std::string_view name) const {
    res::Service<Req, Rsp> service;
    service.name = details::WrapRpcFuncName<Req>(name);
    service.index = ctx->service_contexts.size();
    service.context_id = ctx->id;

    auto stable = std::make_unique<details::ServiceFunc>(
        details::ServiceCallback<Req, Rsp>{service, ctx->weak_from_this()});
    details::ServiceFunc* registered = stable.get();
    ServiceContext& record = ctx->service_contexts.emplace_back();
    record.service_func = details::ServiceFunc(details::StableServiceFunc{std::move(stable)});
    record.func_name = service.name;
    record.invoker = details::ServerInvoker<Req, Rsp>(CreateServerInvokerFunction<Req, Rsp>());

    kelvo::rpc::RpcHandleRef rpc = ctx->core.GetRpcHandle();
    if (!rpc) kelvo::detail::ThrowNullReference();
    bool const ok = rpc.NativeHandle()->register_service_func(
        rpc.NativeHandle()->impl, kelvo::detail::ToC(service.name), nullptr,
        kelvo::GetProtobufMessageTypeSupport<Req>(), kelvo::GetProtobufMessageTypeSupport<Rsp>(), registered->Base());
    if (!ok) {
      record.invoker.reset();
      ctx->raise(loc).Error("Failed to register server func [{}].", service.name);
    }
    // A runtime that took the callable over owns it from now on.
    if (registered->Empty()) record.service_func = details::ServiceFunc();
    ctx->log(loc).Info("Init server func [{}] succeeded.", service.name);
    return {std::move(service), record};
  }

  // Prepares one method of a generated service: a record with its invoker,
  // named `name` unchanged. Registers nothing; requests come through
  // Dispatch.
  template <typename Req, typename Rsp>
  res::Service<Req, Rsp> Init(std::string_view name) const {
    ServiceContext& record = ctx->service_contexts.emplace_back();
    record.invoker = details::ServerInvoker<Req, Rsp>(CreateServerInvokerFunction<Req, Rsp>());
    ctx->log(loc).Info("Init server for service [{}] succeeded.", name);
    res::Service<Req, Rsp> service;
    service.name = std::string(name);
    service.index = ctx->service_contexts.size() - 1;
    service.context_id = ctx->id;
    return service;
  }

  // The invoker of a record: answers 1002 while the handler slot is empty,
  // otherwise the served handler's status. The handler runs next, on the
  // awaiting thread.
  template <typename Req, typename Rsp>
  static auto CreateServerInvokerFunction() {
    return [](kelvo::rpc::ContextRef rpc_ctx, Req const& req, Rsp& rsp,
              std::any& handler) -> unifex::task<kelvo::rpc::Status> {
      return details::InvokeServed<Req, Rsp>(rpc_ctx, req, rsp, handler);
    };
  }

  // A lazily started task that checks `service` against this context and
  // awaits its record's invoker. Does not look at the context's lifetime:
  // the caller answers 1003 for a vanished context. `service`, the request
  // and the response must outlive the task.
  template <typename Req, typename Rsp>
  unifex::task<kelvo::rpc::Status> Dispatch(res::Service<Req, Rsp> const& service, kelvo::rpc::ContextRef rpc_ctx,
                                            Req const& req, Rsp& rsp) const {
    return RunDispatch<Req, Rsp>(*this, service, rpc_ctx, req, rsp);
  }

  // Serves `handler` on `service`: inline when `executor` is not set (index or
  // context id all ones), else on that executor. With a serve hook in the
  // record, the hook gets the standardized handler instead. Throws
  // KelvoException for a handle of another context and for a function that is
  // already served (the first handler stays).
  template <typename Req, typename Rsp, typename F>
    requires details::ServedHandler<F, Req, Rsp>
  void DoServe(res::Service<Req, Rsp> const& service, F handler, res::Executor executor) const {
    bool const on_executor = executor.IsSet();
    std::string const mode = on_executor ? fmt::format("on executor [{}]", executor.name) : std::string("inline");
    ServiceContext& record = ctx->GetServiceContext(service, loc);
    if (record.handler.has_value()) {
      ctx->raise(loc).Error("Serve [{}] {} failed. You CANNOT serve twice on the same res::Service !", service.name,
                            mode);
    }
    using Std = details::StandardizedHandler<Req, Rsp, F>;
    if (record.serve_hook.has_value()) {
      auto& hook = std::any_cast<details::ServeHook<Req, Rsp>&>(record.serve_hook);
      hook(details::ServerHandler<Req, Rsp>(StandardizeServer<Req, Rsp>(std::move(handler))), ctx->weak_from_this(),
           std::move(executor));
    } else if (on_executor) {
      record.handler = details::ServerHandler<Req, Rsp>(
          details::ExecutorServing<Req, Rsp, Std>{std::make_shared<details::ExecutorServed<Std>>(
              details::ExecutorServed<Std>{StandardizeServer<Req, Rsp>(std::move(handler)), ctx->weak_from_this(),
                                           std::move(executor)})});
    } else {
      record.handler = details::ServerHandler<Req, Rsp>(
          details::InlineServing<Req, Rsp, Std>{StandardizeServer<Req, Rsp>(std::move(handler)), ctx->weak_from_this()});
    }
    ctx->log(loc).Info("Serve [{}] {} succeeded.", service.name, mode);
  }

  // `handler` in the form (context, request, response) -> task of a status,
  // completing with 0 once the handler has returned (and its task finished).
  template <typename Req, typename Rsp, typename F>
    requires details::ServedHandler<F, Req, Rsp>
  static details::StandardizedHandler<Req, Rsp, F> StandardizeServer(F handler) {
    return details::StandardizedHandler<Req, Rsp, F>{std::move(handler)};
  }

 private:
  template <typename Req, typename Rsp>
  static unifex::task<kelvo::rpc::Status> RunDispatch(OpSrv self, res::Service<Req, Rsp> const& service,
                                                      kelvo::rpc::ContextRef rpc_ctx, Req const& req, Rsp& rsp) {
    ServiceContext& record = self.ctx->GetServiceContext(service, self.loc);
    auto& invoker = std::any_cast<details::ServerInvoker<Req, Rsp>&>(record.invoker);
    co_return co_await invoker(rpc_ctx, req, rsp, record.handler);
  }
};

}  // namespace kelvoe::core

namespace kelvoe::ctx::init {

// Serves `handler` inline on `service` through the calling thread's core
// context: it runs on the thread that delivers each request until its first
// suspension. Stops the process with "Broken context !" on a thread without
// a framework context.
template <typename Req, typename Rsp, typename F>
  requires core::details::ServedHandler<F, Req, Rsp>
void ServeInline(res::Service<Req, Rsp> const& service, F handler,
                 std::source_location loc = std::source_location::current()) {
  auto core = core::details::ExpectContext(loc);
  core->srv(loc).DoServe(service, std::move(handler), res::Executor{});
}

}  // namespace kelvoe::ctx::init
