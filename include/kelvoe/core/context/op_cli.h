#pragma once

#include <any>
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <unifex/task.hpp>

#include "kelvo/c/function.h"
#include "kelvo/co/kelvo_scheduler.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvo/rpc/status.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvo/util/function.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/context/service.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/detail/current_thread_context.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/core/res.h"

namespace kelvoe::core {

namespace details {

// What a client record's `call_func` slot holds.
template <typename Req, typename Rsp>
using ClientCallFunction = std::function<unifex::task<kelvo::rpc::Status>(kelvo::rpc::ContextRef, Req const&, Rsp&)>;

inline constexpr std::string_view kSerializationTypeKey = "kelvo-serialization_type";
inline constexpr std::string_view kTraceParentKey = "kelvo_otp-traceparent";
inline constexpr std::string_view kStartNewTraceKey = "kelvo_otp-start_new_trace";

// One invocation of the runtime, awaited from the client call function's
// frame. The completion callback holds only this record's address, so it is
// stored inside the callable record and allocates nothing. Whichever of the
// completion and await_suspend comes second continues the caller: a call that
// completes inside Invoke goes on without nesting, and one that completes on
// another thread is resumed there.
class InvokeAwaiter {
 public:
  InvokeAwaiter(kelvo::rpc::RpcHandleRef handle, std::string_view name, kelvo::rpc::ContextRef ctx, void const* req,
                void* rsp) noexcept
      : handle_(handle), name_(name), ctx_(ctx), req_(req), rsp_(rsp) {}

  // Only before await_suspend: the compiler may copy an awaiter it is given.
  InvokeAwaiter(InvokeAwaiter const& other) noexcept
      : handle_(other.handle_), name_(other.name_), ctx_(other.ctx_), req_(other.req_), rsp_(other.rsp_) {}
  InvokeAwaiter& operator=(InvokeAwaiter const&) = delete;

  bool await_ready() const noexcept { return false; }

  // Throws "Reference is null." for a null handle, before anything is sent.
  bool await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    kelvo::util::Function<kelvo_function_rpc_callback_ops_t> callback([self = this](std::uint32_t code) noexcept {
      self->code_ = code;
      // Inside this awaiter's own Invoke on this thread: nothing to race.
      if (t_invoking == self) {
        self->inline_ = true;
        return;
      }
      // acq_rel: the code is written before, and read after, the hand-over.
      if (self->finished_.exchange(true, std::memory_order_acq_rel)) self->waiting_.resume();
    });
    InvokeAwaiter* const outer = std::exchange(t_invoking, this);
    try {
      handle_.Invoke(name_, ctx_, req_, rsp_, callback.Base());
    } catch (...) {
      t_invoking = outer;
      throw;
    }
    t_invoking = outer;
    // Read before the exchange: until then no other thread resumes the
    // caller, so this awaiter is alive.
    if (inline_) return false;
    return !finished_.exchange(true, std::memory_order_acq_rel);
  }

  kelvo::rpc::Status await_resume() const noexcept { return kelvo::rpc::Status(code_); }

 private:
  kelvo::rpc::RpcHandleRef handle_;
  std::string_view name_;
  kelvo::rpc::ContextRef ctx_;
  void const* req_;
  void* rsp_;
  std::coroutine_handle<> waiting_;
  std::uint32_t code_ = 0;
  // Set by a completion inside Invoke on the invoking thread.
  bool inline_ = false;
  // false until the first of the completion and await_suspend has passed.
  std::atomic<bool> finished_{false};

  // The awaiter whose Invoke runs on this thread, innermost first.
  [[gnu::tls_model("initial-exec")]] static inline thread_local InvokeAwaiter* t_invoking = nullptr;
};

// `name` is read only while the call is handed to the runtime.
template <typename Req, typename Rsp>
unifex::task<kelvo::rpc::Status> CallRuntime(kelvo::rpc::RpcHandleRef handle, std::string_view name,
                                             kelvo::rpc::ContextRef ctx, Req const& req, Rsp& rsp) {
  std::shared_ptr<kelvo::rpc::Context> own;
  if (!ctx) {
    own = std::make_shared<kelvo::rpc::Context>();
    ctx = own->NativeHandle();
  }
  if (ctx.GetMetaValue(kSerializationTypeKey).empty()) ctx.SetMetaValue(kSerializationTypeKey, "pb");
  co_return co_await InvokeAwaiter(handle, name, ctx, &req, &rsp);
}

template <typename Req, typename Rsp>
unifex::task<kelvo::rpc::Status> PassThroughCall(unifex::task<kelvo::rpc::Status> call) {
  co_return co_await std::move(call);
}

template <typename Req, typename Rsp>
struct ClientCallClosure {
  kelvo::rpc::RpcHandleRef handle;
  std::string name;

  unifex::task<kelvo::rpc::Status> operator()(kelvo::rpc::ContextRef ctx, Req const& req, Rsp& rsp) const {
    return CallRuntime<Req, Rsp>(handle, name, ctx, req, rsp);
  }
};

}  // namespace details

// Client functions and calls.
// What Context::cli() returns: the context and the caller's location, which
// every log line and error of these operations carries.
struct Context::OpCli {
  Context* ctx;
  std::source_location loc;

  // Registers `name` (as the module spells it; registered as
  // WrapRpcFuncName(name)) as a client function and returns its handle, to
  // be kept as a ctx::Client. Throws KelvoException "Failed to register
  // client func [{}]." when the runtime refuses (nothing appended) and
  // "Reference is null." without an RPC handle.
  template <typename Req, typename Rsp>
  res::Service<Req, Rsp> InitFunc(std::string_view name) const {
    auto [service, record] = DoInit<Req, Rsp>(name);
    record.call_func = CreateCallFunction<Req, Rsp>(name);
    return std::move(service);
  }

  // Appends a client record whose call function is `call` (a callable with
  // the call-function signature) and returns its handle, named `name`
  // unchanged. Registers nothing with the runtime: the service wrappers'
  // client side calls through a generated proxy instead.
  template <typename Req, typename Rsp, typename F>
  res::Service<Req, Rsp> Init(std::string_view name, F call) const {
    ServiceContext& record = ctx->service_contexts.emplace_back();
    record.call_func = details::ClientCallFunction<Req, Rsp>(
        [call = std::move(call)](kelvo::rpc::ContextRef c, Req const& req, Rsp& rsp) {
          return details::PassThroughCall<Req, Rsp>(call(c, req, rsp));
        });
    ctx->log(loc).Info("Init client for service [{}] succeeded.", name);
    res::Service<Req, Rsp> service;
    service.name = std::string(name);
    service.index = ctx->service_contexts.size() - 1;
    service.context_id = ctx->id;
    return service;
  }

  // InitFunc without the call function; the record reference is valid until
  // the next record is appended.
  template <typename Req, typename Rsp>
  std::pair<res::Service<Req, Rsp>, ServiceContext&> DoInit(std::string_view name) const {
    res::Service<Req, Rsp> service;
    service.name = details::WrapRpcFuncName<Req>(name);
    service.index = ctx->service_contexts.size();
    service.context_id = ctx->id;
    kelvo::rpc::RpcHandleRef rpc = ctx->core.GetRpcHandle();
    if (!rpc) kelvo::detail::ThrowNullReference();
    auto const* rsp_ts = kelvo::GetProtobufMessageTypeSupport<Rsp>();
    auto const* req_ts = kelvo::GetProtobufMessageTypeSupport<Req>();
    if (!rpc.NativeHandle()->register_client_func(rpc.NativeHandle()->impl, kelvo::detail::ToC(service.name), nullptr,
                                                  req_ts, rsp_ts)) {
      ctx->raise(loc).Error("Failed to register client func [{}].", service.name);
    }
    ctx->log(loc).Info("Init client func [{}] succeeded.", service.name);
    ServiceContext& record = ctx->service_contexts.emplace_back();
    return {std::move(service), record};
  }

  // The client call function of `name`: invokes the runtime with the
  // serialization type "pb" unless the context names one, and completes with
  // the code the runtime reports, on the thread that reports it.
  template <typename Req, typename Rsp>
  details::ClientCallFunction<Req, Rsp> CreateCallFunction(std::string_view name) const {
    return details::ClientCallFunction<Req, Rsp>(
        details::ClientCallClosure<Req, Rsp>{ctx->core.GetRpcHandle(), details::WrapRpcFuncName<Req>(name)});
  }

  // One call through `service`'s record with `rpc_ctx`, after adding the trace
  // meta values. Afterwards the caller is back on the executor of its thread
  // context, unless it names none or the thread was marked synchronized;
  // then it goes on on the runtime's completion thread. Errors (a handle of
  // another context, a record that is not a client's, an executor that
  // cannot be reached) are thrown to the awaiting task.
  template <typename Req, typename Rsp>
  static co::Task<kelvo::rpc::Status> DoCall(Context& core, std::source_location loc,
                                             res::Service<Req, Rsp> const& service, kelvo::rpc::ContextRef rpc_ctx,
                                             Req const& req, Rsp& rsp) {
    ServiceContext& record = core.GetServiceContext(service, loc);
    if (core.trace_enabled) {
      bool inherited = false;
      if (auto const& served = details::CurrentThreadContext().served_ctx) {
        core.core.GetRpcHandle().InheritServerContext(*served, rpc_ctx);
        inherited = !rpc_ctx.GetMetaValue(details::kTraceParentKey).empty();
      }
      if (!inherited) rpc_ctx.SetMetaValue(details::kStartNewTraceKey, "True");
    }
    bool const synchronized = details::g_thread_synchronized;
    auto& call = std::any_cast<details::ClientCallFunction<Req, Rsp>&>(record.call_func);
    kelvo::rpc::Status const status = co_await call(rpc_ctx, req, rsp);
    // Maybe another thread by now; the await put this task's context there.
    details::ThreadContext const& thread_ctx = details::CurrentThreadContext();
    if (thread_ctx.exe.IsSet() && !synchronized) {
      auto op = core.exe(thread_ctx.exe, std::source_location::current());
      co_await kelvo::co::KelvoScheduler(Context::OpExe::GetRawRef(op)).schedule();
    }
    co_return status;
  }
};

namespace details {

template <typename Req, typename Rsp>
co::Task<kelvo::rpc::Status> RunCall(Context::OpCli cli, res::Service<Req, Rsp> const& service, Req const& req,
                                     Rsp& rsp) {
  kelvo::rpc::Context rpc_ctx;
  co_return co_await Context::OpCli::DoCall(*cli.ctx, cli.loc, service, rpc_ctx.NativeHandle(), req, rsp);
}

}  // namespace details
}  // namespace kelvoe::core

namespace kelvoe::ctx {

// Calls the client function `service` of the calling thread's core context
// with a fresh RPC context. The returned task is lazy; the handle, the
// request and the response must outlive it. Stops the process with "Broken
// context !" at once on a thread without a framework context. The status is
// the runtime's: 0, 1002 when nothing is served, or another code.
template <typename Req, typename Rsp>
[[nodiscard]] co::Task<kelvo::rpc::Status> Call(res::Service<Req, Rsp> const& service, Req const& req, Rsp& rsp,
                                                std::source_location loc = std::source_location::current()) {
  auto core = core::details::ExpectContext(loc);
  return core::details::RunCall<Req, Rsp>(core->cli(loc), service, req, rsp);
}

// A client function handle, assigned from what OpCli::InitFunc returns.
// Calling it yields the response, or nothing when the call did not complete
// with status 0.
template <typename Req, typename Rsp, typename = void>
class Client : public res::Service<Req, Rsp> {
 public:
  Client() = default;
  Client(res::Service<Req, Rsp> service) : res::Service<Req, Rsp>(std::move(service)) {}  // NOLINT: a handle

  Client& operator=(res::Service<Req, Rsp> service) {
    static_cast<res::Service<Req, Rsp>&>(*this) = std::move(service);
    return *this;
  }

  // A lazy task; this handle and the request must outlive it. Stops the
  // process with "Broken context !" when it first runs on a thread without a
  // framework context.
  [[nodiscard]] co::Task<std::optional<Rsp>> operator()(
      Req const& req, std::source_location loc = std::source_location::current()) const {
    Rsp rsp;
    kelvo::rpc::Status const status = co_await Call(*this, req, rsp, loc);
    if (!status.OK()) co_return std::nullopt;
    // Built in the result slot straight from rsp.
    co_return std::move(rsp);
  }
};

}  // namespace kelvoe::ctx
