#pragma once

#include "kelvo/c/context.h"
#include "kelvo/detail/context_ref_base.h"

namespace kelvo::channel {

// One-pointer reference to a channel context record. Converts to the record
// pointer, null allowed, and so tests false when null. SetMetaValue and
// GetMetaValue throw KelvoException "Reference is null." when the pointer or
// its ops is null.
class ContextRef : public kelvo::detail::ContextRefBase<kelvo_channel_context_base_t> {
 public:
  using ContextRefBase::ContextRefBase;
};

}  // namespace kelvo::channel
