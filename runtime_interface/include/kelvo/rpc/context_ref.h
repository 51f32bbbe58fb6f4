#pragma once

#include "kelvo/c/context.h"
#include "kelvo/detail/context_ref_base.h"

namespace kelvo::rpc {

// One-pointer reference to an RPC context record (one of this library's
// contexts or one the runtime made). Converts to the record pointer, null
// allowed, and so tests false when null. SetMetaValue and GetMetaValue throw
// KelvoException "Reference is null." when the pointer or its ops is null.
class ContextRef : public kelvo::detail::ContextRefBase<kelvo_rpc_context_base_t> {
 public:
  using ContextRefBase::ContextRefBase;
};

}  // namespace kelvo::rpc
