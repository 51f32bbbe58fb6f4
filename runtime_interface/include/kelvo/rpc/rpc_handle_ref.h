#pragma once

#include <string>
#include <string_view>

#include "kelvo/c/records.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/full_func_name.h"

namespace kelvo::rpc {

class ServiceBase;

// One-pointer reference to the runtime's RPC handle record. Copyable; owns
// nothing; usable from any thread. Every operation throws KelvoException
// "Reference is null." before calling anything when the reference is null.
class RpcHandleRef {
 public:
  RpcHandleRef() noexcept = default;
  explicit RpcHandleRef(const kelvo_rpc_handle_base_t* base) noexcept : base_(base) {}

  // Registers the client side of the function GetFullFuncName(rpc_type,
  // service_name, func_name); true when the function may be invoked.
  bool RegisterClientFunc(std::string_view rpc_type, std::string_view service_name, std::string_view func_name,
                          const void* custom_type_support, const kelvo_type_support_base_t* req_type_support,
                          const kelvo_type_support_base_t* rsp_type_support) const {
    const std::string name = GetFullFuncName(rpc_type, service_name, func_name);
    Check();
    return base_->register_client_func(base_->impl, kelvo::detail::ToC(name), custom_type_support, req_type_support,
                                       rsp_type_support);
  }

  // Starts one call and returns at once. The runtime completes it by invoking
  // `callback` exactly once, on a thread of its choosing; ctx, req and rsp
  // must stay valid until then. What the callback record still holds when
  // this returns belongs to the caller.
  void Invoke(std::string_view func_name, ContextRef ctx, const void* req, void* rsp,
              kelvo_function_base_t* callback) const {
    Check();
    base_->invoke(base_->impl, kelvo::detail::ToC(func_name), ctx.NativeHandle(), req, rsp, callback);
  }

  // Carries what the handle keeps for the call being served over into a new
  // client context, before a nested call.
  void InheritServerContext(ContextRef server_ctx, ContextRef client_ctx) const {
    Check();
    base_->inherit_server_context(base_->impl, server_ctx.NativeHandle(), client_ctx.NativeHandle());
  }

  // Registers every function of a generated service; the service must
  // outlive the registration. Defined with ServiceBase (kelvo/rpc/service_base.h).
  inline void RegisterService(ServiceBase* service) const;

  const kelvo_rpc_handle_base_t* NativeHandle() const noexcept { return base_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

 private:
  void Check() const {
    if (base_ == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
  }

  const kelvo_rpc_handle_base_t* base_ = nullptr;
};

}  // namespace kelvo::rpc
