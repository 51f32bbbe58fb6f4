#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unifex/async_scope.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>

#include "kelvo/c/context.h"
#include "kelvo/c/function.h"
#include "kelvo/c/type_support.h"
#include "kelvo/common/util/exception.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/rpc/co_filter_manager.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/full_func_name.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvo/rpc/status.h"
#include "kelvo/util/function.h"

namespace kelvo::rpc {

// Describes one protobuf service to the runtime: an rpc type, a service name
// and one function wrapper per method, in registration order. Generated
// services derive from it and fill the wrappers in their constructors. The
// runtime calls back into the object, so it is neither copied nor moved, and
// it must outlive its registration and every request in flight on it.
class ServiceBase {
 public:
  using ServiceFunc = util::Function<kelvo_function_service_func_ops_t>;

  struct ServiceFuncWrapper {
    std::string func_name;  // bare method name, e.g. "ExecuteAction"
    const void* custom_type_support = nullptr;
    const kelvo_type_support_base_t* req_type_support = nullptr;
    const kelvo_type_support_base_t* rsp_type_support = nullptr;
    ServiceFunc service_func;
  };

  ServiceBase(std::string_view type, std::string_view name) : rpc_type(type), service_name(name) {}
  virtual ~ServiceBase() = default;
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  // Appends one wrapper and takes `service_func` over (leaving it empty).
  // Names are not checked for duplicates.
  void RegisterServiceFunc(std::string_view func_name, const void* custom_type_support,
                           const kelvo_type_support_base_t* req_type_support,
                           const kelvo_type_support_base_t* rsp_type_support, ServiceFunc&& service_func) {
    func_wrappers.push_back(ServiceFuncWrapper{std::string(func_name), custom_type_support, req_type_support,
                                               rsp_type_support, std::move(service_func)});
  }

  std::string rpc_type;
  // The owner may replace it before handing the service to RegisterService.
  std::string service_name;
  std::vector<ServiceFuncWrapper> func_wrappers;
};

// A service whose methods are coroutines; every request passes the filter
// chain before it reaches the method.
class CoServiceBase : public ServiceBase {
 public:
  CoServiceBase(std::string_view type, std::string_view name) : ServiceBase(type, name) {}

  CoFilterManager filter_manager;
};

// The runtime's completion callback as a service function receives it.
using StatusCallback = util::Function<kelvo_function_rpc_callback_ops_t>;

// Status a request is answered with when an exception left its method, its
// filter or its task: the request still gets its completion. The same value
// as kelvoe::core::status::kHandlerFailed, so a caller sees one code for a
// failed handler whichever serving road the request took.
inline constexpr std::uint32_t kHandlerFailedCode = 1004;

// Status a Co request is answered with when it ends without running to a
// result: the exit-time clean-up of its scope dropped it or ended it as done.
// The runtime gets a completion for every request it delivered.
inline constexpr std::uint32_t kAbandonedRequestCode = Status::kContextGone;

namespace detail {

template <class Method>
struct MethodTraits;

template <class S, class R, class Req, class Rsp>
struct MethodTraits<R (S::*)(ContextRef, const Req&, Rsp&)> {
  using Service = S;
  using Request = Req;
  using Response = Rsp;
};

template <class S, class Req, class Rsp>
struct MethodTraits<void (S::*)(ContextRef, const Req&, Rsp&, std::function<void(Status)>&&)> {
  using Service = S;
  using Request = Req;
  using Response = Rsp;
};

// Drains one per-method scope at process exit: asks its requests to stop,
// closes it and blocks until every request has ended.
struct ServiceScopeDeleter {
  unifex::async_scope* scope;

  ~ServiceScopeDeleter() {
    unifex::sync_wait(scope->cleanup());
    // The scope itself stays allocated: a runtime thread that still delivers
    // a request during exit must find a closed scope, not freed memory.
  }
};

// The scope of one Co method, shared by every object of its class; made on
// the method's first request and drained at exit.
template <auto Method>
unifex::async_scope& MethodScope() {
  static ServiceScopeDeleter holder{new unifex::async_scope};
  return *holder.scope;
}

// Answers a Co request exactly once: with the method's status, with
// kHandlerFailedCode when it failed, or with kAbandonedRequestCode when it is
// destroyed unanswered (dropped by a closed or stopping scope, ended as done).
class CoCompletion {
 public:
  explicit CoCompletion(kelvo_function_base_t* callback) noexcept : callback_(callback) {}
  CoCompletion(CoCompletion&&) noexcept = default;
  CoCompletion& operator=(CoCompletion&&) = delete;
  ~CoCompletion() { Answer(Status(kAbandonedRequestCode)); }

  void Answer(Status status) noexcept {
    if (callback_) {
      StatusCallback callback = std::move(callback_);
      callback(status.Code());
    }
  }

 private:
  StatusCallback callback_;
};

// The frame that awaits one request's task and answers it. It owns the
// handler, so a filter may hold on to `next` until the request ends.
inline unifex::task<void> RunCoRequest(unifex::task<Status> task, CoCompletion completion,
                                       std::unique_ptr<CoFilterManager::Next> handler) {
  Status status(kHandlerFailedCode);
  try {
    status = co_await std::move(task);
  } catch (...) {
    // No exception may reach the runtime; the request is answered as failed.
  }
  completion.Answer(status);
  handler.reset();
}

}  // namespace detail

// The service function of a Sync method: runs it on the calling thread and
// answers with its status before returning.
template <auto Method>
ServiceBase::ServiceFunc SyncServiceFunc(typename detail::MethodTraits<decltype(Method)>::Service* service) {
  using Traits = detail::MethodTraits<decltype(Method)>;
  using Req = typename Traits::Request;
  using Rsp = typename Traits::Response;
  return [service](const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                   kelvo_function_base_t* callback) noexcept {
    StatusCallback done(callback);
    Status status(kHandlerFailedCode);
    try {
      status = (service->*Method)(ContextRef(ctx), *static_cast<const Req*>(req), *static_cast<Rsp*>(rsp));
    } catch (...) {
    }
    if (done) {
      done(status.Code());
    }
  };
}

// The service function of an Async method: hands the method a callback that
// may be called later, from any thread; its copies share the runtime's
// completion, which is destroyed uninvoked if the last copy goes uncalled.
template <auto Method>
ServiceBase::ServiceFunc AsyncServiceFunc(typename detail::MethodTraits<decltype(Method)>::Service* service) {
  using Traits = detail::MethodTraits<decltype(Method)>;
  using Req = typename Traits::Request;
  using Rsp = typename Traits::Response;
  return [service](const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                   kelvo_function_base_t* callback) noexcept {
    try {
      auto shared = std::make_shared<StatusCallback>(callback);
      std::function<void(Status)> done = [shared = std::move(shared)](Status status) {
        if (*shared) {
          (*shared)(status.Code());
        }
      };
      (service->*Method)(ContextRef(ctx), *static_cast<const Req*>(req), *static_cast<Rsp*>(rsp), std::move(done));
    } catch (...) {
      // The callback, wherever it went, keeps its own fate; nothing may
      // reach the runtime.
    }
  };
}

// The service function of a Co method: runs the filter chain and spawns the
// request on the method's scope. The task starts on the calling thread; the
// completion runs on whichever thread finishes it.
template <auto Method>
ServiceBase::ServiceFunc CoServiceFunc(typename detail::MethodTraits<decltype(Method)>::Service* service) {
  using Traits = detail::MethodTraits<decltype(Method)>;
  using Req = typename Traits::Request;
  using Rsp = typename Traits::Response;
  return [service](const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                   kelvo_function_base_t* callback) noexcept {
    // Until it is handed on, the completion answers from here if anything fails.
    detail::CoCompletion completion(callback);
    try {
      auto handler = std::make_unique<CoFilterManager::Next>([service](ContextRef c, const void* q, void* s) {
        return (service->*Method)(c, *static_cast<const Req*>(q), *static_cast<Rsp*>(s));
      });
      unifex::task<Status> task = service->filter_manager.chain(ContextRef(ctx), req, rsp, *handler);
      detail::MethodScope<Method>().spawn(
          detail::RunCoRequest(std::move(task), std::move(completion), std::move(handler)));
    } catch (...) {
      // The filter (or the handler's allocation) failed before the request
      // was handed on. Once handed on, the completion is no longer ours and
      // this does nothing.
      completion.Answer(Status(kHandlerFailedCode));
    }
  };
}

// Registers every function wrapper of `service` under rpc type + ":/" +
// service name + "/" + function name, in wrapper order. Refusals are not
// reported and do not stop the others. The service stays owned by the caller.
inline void RpcHandleRef::RegisterService(ServiceBase* service) const {
  if (!*this) {
    kelvo::detail::ThrowNullReference();
  }
  if (service == nullptr) {
    throw common::util::KelvoException("Service pointer is null.");
  }
  for (ServiceBase::ServiceFuncWrapper& wrapper : service->func_wrappers) {
    const std::string name = GetFullFuncName(service->rpc_type, service->service_name, wrapper.func_name);
    (void)NativeHandle()->register_service_func(NativeHandle()->impl, kelvo::detail::ToC(name),
                                                wrapper.custom_type_support, wrapper.req_type_support,
                                                wrapper.rsp_type_support, wrapper.service_func.Base());
  }
}

namespace detail {

// A registered service function that may hold its service: the state sits
// at one heap address, so the reference can be dropped after registration
// without touching the function record.
struct SharedServiceFunc {
  struct State {
    std::shared_ptr<ServiceBase> service;
    ServiceBase::ServiceFunc func;
  };
  std::unique_ptr<State> state;

  void operator()(const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                  kelvo_function_base_t* callback) const noexcept {
    state->func(ctx, req, rsp, callback);
  }
};

}  // namespace detail

// RegisterService for a service that its owner may release while the runtime
// can still deliver to it: every function that the runtime takes over keeps
// the service alive for as long as the runtime keeps the function. A function
// the runtime refused, or registered by its address only, holds no reference
// (the service would own itself); such a runtime needs the owner to keep the
// service, as RegisterService does. Throws as RegisterService.
inline void RegisterSharedService(const RpcHandleRef& handle, const std::shared_ptr<ServiceBase>& service) {
  if (!handle) {
    kelvo::detail::ThrowNullReference();
  }
  if (service == nullptr) {
    throw common::util::KelvoException("Service pointer is null.");
  }
  std::vector<detail::SharedServiceFunc::State*> states;
  const auto drop_kept = [&] {
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (service->func_wrappers[i].service_func) {
        states[i]->service.reset();
      }
    }
  };
  try {
    states.reserve(service->func_wrappers.size());
    for (ServiceBase::ServiceFuncWrapper& wrapper : service->func_wrappers) {
      auto state = std::make_unique<detail::SharedServiceFunc::State>(
          detail::SharedServiceFunc::State{service, std::move(wrapper.service_func)});
      detail::SharedServiceFunc::State* raw = state.get();
      wrapper.service_func = ServiceBase::ServiceFunc(detail::SharedServiceFunc{std::move(state)});
      states.push_back(raw);
    }
    handle.RegisterService(service.get());
  } catch (...) {
    drop_kept();
    throw;
  }
  drop_kept();
}

}  // namespace kelvo::rpc
