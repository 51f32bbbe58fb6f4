#pragma once

#include <string_view>

#include "kelvo/c/context.h"
#include "kelvo/detail/null_reference.h"

namespace kelvo::rpc {

// One-pointer reference to an RPC context record (one of this library's
// contexts or one the runtime made). Converts to the record pointer, null
// allowed, and so tests false when null. SetMetaValue and GetMetaValue throw
// KelvoException "Reference is null." when the pointer or its ops is null.
class ContextRef {
 public:
  ContextRef() noexcept = default;
  ContextRef(const kelvo_rpc_context_base_t* base) noexcept : base_(base) {}  // NOLINT: a thin pointer wrapper

  // Inserts the pair or overwrites the value of a present key.
  void SetMetaValue(std::string_view key, std::string_view value) const {
    Check();
    base_->ops->set_meta_value(base_->impl, kelvo::detail::ToC(key), kelvo::detail::ToC(value));
  }

  // The stored value; an empty view (with a non-null pointer) when absent.
  std::string_view GetMetaValue(std::string_view key) const {
    Check();
    return kelvo::detail::FromC(base_->ops->get_meta_value(base_->impl, kelvo::detail::ToC(key)));
  }

  const kelvo_rpc_context_base_t* NativeHandle() const noexcept { return base_; }
  operator const kelvo_rpc_context_base_t*() const noexcept { return base_; }  // NOLINT

 private:
  void Check() const {
    if (base_ == nullptr || base_->ops == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
  }

  const kelvo_rpc_context_base_t* base_ = nullptr;
};

}  // namespace kelvo::rpc
