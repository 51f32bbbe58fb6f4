#pragma once

#include <cstdint>
#include <string_view>

#include "kelvo/c/context.h"
#include "kelvo/detail/meta_map.h"
#include "kelvo/rpc/context_ref.h"

namespace kelvo::rpc {

// The context of one outgoing RPC call: string meta values plus the timeout,
// flag and kind that only the runtime reads and writes. It implements
// kelvo_rpc_context_base_t over its own memory; hand the runtime
// NativeHandle(). A handful of short meta values fit in the object without
// heap allocation. Used by one thread at a time. Never moved: the record
// points back at the object.
class Context {
 public:
  Context() noexcept : record_{&GenOpsBase(), this} {}

  // A context of its own with the same meta values, timeout and kind; the
  // flag starts false.
  Context(const Context& other) : meta_(other.meta_), timeout_(other.timeout_), kind_(other.kind_),
                                  record_{&GenOpsBase(), this} {}

  Context& operator=(const Context&) = delete;

  // Inserts the pair, or overwrites the value of a present key. May throw
  // std::bad_alloc.
  void SetMetaValue(std::string_view key, std::string_view value) { meta_.Set(key, value); }

  // The record this context implements; what a ContextRef to it holds.
  const kelvo_rpc_context_base_t* NativeHandle() const noexcept { return &record_; }

  // The operation table shared by every rpc::Context.
  static const kelvo_rpc_context_base_ops_t& GenOpsBase() noexcept { return kOps; }

 private:
  static Context& Self(void* impl) noexcept { return *static_cast<Context*>(impl); }

  static const kelvo_rpc_context_base_ops_t kOps;

  kelvo::detail::MetaMap meta_;
  std::uint64_t timeout_ = 0;
  bool flag_ = false;
  std::uint32_t kind_ = 0;
  kelvo_rpc_context_base_t record_;
};

inline const kelvo_rpc_context_base_ops_t Context::kOps{
    .get_flag = [](void* impl) noexcept { return Self(impl).flag_; },
    .set_flag = [](void* impl) noexcept { Self(impl).flag_ = true; },
    .get_kind = [](void* impl) noexcept { return Self(impl).kind_; },
    .get_timeout = [](void* impl) noexcept { return Self(impl).timeout_; },
    .set_timeout = [](void* impl, std::uint64_t timeout) noexcept { Self(impl).timeout_ = timeout; },
    .get_meta_value = [](void* impl, kelvo_string_view_t key) noexcept {
      return Self(impl).meta_.Get(kelvo::detail::FromC(key));
    },
    .set_meta_value = [](void* impl, kelvo_string_view_t key, kelvo_string_view_t value) noexcept {
      Self(impl).meta_.SetNoThrow(key, value);
    },
    .get_meta_keys = [](void* impl) noexcept { return Self(impl).meta_.KeysNoThrow(); },
    .get_meta_key_values = [](void* impl) noexcept { return Self(impl).meta_.KeyValuesNoThrow(); },
};

}  // namespace kelvo::rpc
