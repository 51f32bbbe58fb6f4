#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <unifex/task.hpp>

#include "kelvo/c/function.h"
#include "kelvo/rpc/co_filter_manager.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/full_func_name.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvo/rpc/status.h"
#include "kelvo/util/function.h"

namespace kelvo::rpc {

// Meta key under which every proxy call names its function.
inline constexpr std::string_view kFunctionNameMetaKey = "kelvo-function_name";

// What the generated client proxies share: the RPC handle and the names a
// call is made under. A proxy must outlive every call made through it. Calls
// only read it, so any number of threads may call one proxy at once as long
// as nobody replaces the service name meanwhile.
class ProxyBase {
 public:
  ProxyBase(RpcHandleRef handle, std::string_view name) : rpc_handle(handle), service_name(name) {}
  virtual ~ProxyBase() = default;

  // A fresh context for a call: a copy of default_context when one is set,
  // else an empty one. A non-null `ctx` is handed to the RPC handle's
  // InheritServerContext together with the new context (throws
  // "Reference is null." for a null handle).
  std::shared_ptr<Context> NewContextSharedPtr(ContextRef ctx) const {
    std::shared_ptr<Context> own = default_context ? std::make_shared<Context>(*default_context)
                                                   : std::make_shared<Context>();
    if (ctx) {
      rpc_handle.InheritServerContext(ctx, own->NativeHandle());
    }
    return own;
  }

  RpcHandleRef rpc_handle;
  std::string rpc_type = "pb";
  // Read afresh by every call; the owner may replace it before calling.
  std::string service_name;
  // Never set by this library; calls without a context start from a copy.
  std::shared_ptr<Context> default_context;

 protected:
  // The context a call runs with. `own` is set when the caller gave none and
  // must be kept alive until the call has completed.
  struct CallContext {
    ContextRef ref;
    std::shared_ptr<Context> own;
  };

  // Names the function in the call's context: in the caller's, or in a new
  // one when the caller gave none.
  CallContext PrepareContext(std::string_view func_name, ContextRef ctx) const {
    if (ctx) {
      ctx.SetMetaValue(kFunctionNameMetaKey, func_name);
      return {ctx, nullptr};
    }
    std::shared_ptr<Context> own = NewContextSharedPtr(ContextRef());
    own->SetMetaValue(kFunctionNameMetaKey, func_name);
    return {own->NativeHandle(), std::move(own)};
  }

  using Callback = util::Function<kelvo_function_rpc_callback_ops_t>;
};

// Proxy whose calls are coroutines; every call passes the filter chain.
class CoProxyBase : public ProxyBase {
 public:
  CoProxyBase(RpcHandleRef handle, std::string_view name) : ProxyBase(handle, name) {}

  // Calls `func_name` when the task is awaited and completes, with the
  // runtime's status, on the thread that completed the call (possibly inside
  // RpcHandleRef::Invoke). func_name, req, rsp and ctx must stay valid until
  // then. A null handle's "Reference is null." and an empty chain's
  // std::bad_function_call are rethrown at the await.
  template <class Req, class Rsp>
  unifex::task<Status> Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp);

  CoFilterManager filter_manager;

 private:
  // Suspends the calling coroutine across one RpcHandleRef::Invoke; the
  // completion stores the status and resumes it inline, on the runtime's
  // completing thread.
  struct Awaitable {
    RpcHandleRef handle;
    std::string_view func_name;
    ContextRef ctx;
    const void* req;
    void* rsp;
    std::uint32_t code = 0;

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting) {
      // The record stays on this stack, not in the frame: the call may
      // complete and the frame die before Invoke returns.
      auto resume = [self = this, awaiting](std::uint32_t status) noexcept {
        self->code = status;
        awaiting.resume();
      };
      static_assert(Callback::kStoredInline<decltype(resume)>);
      Callback callback(std::move(resume));
      const RpcHandleRef h = handle;
      h.Invoke(func_name, ctx, req, rsp, callback.Base());
    }

    Status await_resume() const noexcept { return Status(code); }
  };

  static unifex::task<Status> CallRuntime(RpcHandleRef handle, std::string_view func_name, ContextRef ctx,
                                          const void* req, void* rsp) {
    co_return co_await Awaitable{handle, func_name, ctx, req, rsp};
  }
};

// Proxy whose calls block the caller until the runtime completes them.
class SyncProxyBase : public ProxyBase {
 public:
  SyncProxyBase(RpcHandleRef handle, std::string_view name) : ProxyBase(handle, name) {}

  // Returns the runtime's status. Throws "Reference is null." for a null
  // handle, and std::future_error (broken promise) when the runtime destroys
  // the completion without invoking it.
  template <class Req, class Rsp>
  Status Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp);

 private:
  // Fulfils the caller's promise; breaks it when destroyed unfired, so that
  // a runtime that drops the completion cannot block the caller forever.
  struct Completion {
    std::promise<Status>* promise;

    explicit Completion(std::promise<Status>* p) noexcept : promise(p) {}
    Completion(Completion&& other) noexcept : promise(std::exchange(other.promise, nullptr)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (promise != nullptr) {
        promise->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
      }
    }

    void operator()(std::uint32_t status) noexcept {
      // The caller may return, and its promise die, once the value is set.
      std::exchange(promise, nullptr)->set_value(Status(status));
    }
  };
};

// Proxy whose calls return at once and report the status to a callback.
class AsyncProxyBase : public ProxyBase {
 public:
  AsyncProxyBase(RpcHandleRef handle, std::string_view name) : ProxyBase(handle, name) {}

  // Starts the call; `callback` gets the runtime's status on the completing
  // thread (an empty one is not called). An exception it throws is dropped:
  // it would otherwise pass into the runtime. A null handle throws
  // "Reference is null." and the callback never runs.
  template <class Req, class Rsp>
  void Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp,
              std::function<void(Status)>&& callback);

 private:
  static void Deliver(const std::function<void(Status)>& callback, std::uint32_t status) noexcept {
    if (!callback) {
      return;
    }
    try {
      callback(Status(status));
    } catch (...) {
    }
  }
};

// Proxy whose calls return a future of the status.
class FutureProxyBase : public ProxyBase {
 public:
  FutureProxyBase(RpcHandleRef handle, std::string_view name) : ProxyBase(handle, name) {}

  // Never blocks. The future reports std::future_error (broken promise) when
  // the runtime destroys the completion without invoking it. A null handle
  // throws "Reference is null.".
  template <class Req, class Rsp>
  std::future<Status> Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp);
};

// ---------------------------------------------------------------------------

template <class Req, class Rsp>
unifex::task<Status> CoProxyBase::Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp) {
  CallContext call = PrepareContext(func_name, ctx);
  const RpcHandleRef handle = rpc_handle;
  CoFilterManager::Next invoke = [handle, &func_name](ContextRef c, const void* q, void* s) {
    return CallRuntime(handle, func_name, c, q, s);
  };
  co_return co_await filter_manager.chain(call.ref, &req, &rsp, invoke);
}

template <class Req, class Rsp>
Status SyncProxyBase::Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp) {
  std::promise<Status> promise;
  // Taken before the call so that a completion on another thread never
  // races this.
  std::future<Status> result = promise.get_future();
  const CallContext call = PrepareContext(func_name, ctx);
  static_assert(Callback::kStoredInline<Completion>);
  Callback callback{Completion(&promise)};
  rpc_handle.Invoke(func_name, call.ref, &req, &rsp, callback.Base());
  return result.get();
}

template <class Req, class Rsp>
void AsyncProxyBase::Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp,
                            std::function<void(Status)>&& callback) {
  CallContext call = PrepareContext(func_name, ctx);
  const ContextRef ref = call.ref;
  if (call.own) {
    Callback completion([own = std::move(call.own), f = std::move(callback)](std::uint32_t status) noexcept {
      Deliver(f, status);
    });
    rpc_handle.Invoke(func_name, ref, &req, &rsp, completion.Base());
  } else {
    Callback completion([f = std::move(callback)](std::uint32_t status) noexcept { Deliver(f, status); });
    rpc_handle.Invoke(func_name, ref, &req, &rsp, completion.Base());
  }
}

template <class Req, class Rsp>
std::future<Status> FutureProxyBase::Invoke(std::string_view func_name, ContextRef ctx, const Req& req, Rsp& rsp) {
  std::promise<Status> promise;
  std::future<Status> result = promise.get_future();
  CallContext call = PrepareContext(func_name, ctx);
  const ContextRef ref = call.ref;
  if (call.own) {
    Callback completion([own = std::move(call.own), p = std::move(promise)](std::uint32_t status) mutable noexcept {
      p.set_value(Status(status));
    });
    rpc_handle.Invoke(func_name, ref, &req, &rsp, completion.Base());
  } else {
    auto fulfil = [p = std::move(promise)](std::uint32_t status) mutable noexcept { p.set_value(Status(status)); };
    static_assert(Callback::kStoredInline<decltype(fulfil)>);
    Callback completion(std::move(fulfil));
    rpc_handle.Invoke(func_name, ref, &req, &rsp, completion.Base());
  }
  return result;
}

}  // namespace kelvo::rpc
