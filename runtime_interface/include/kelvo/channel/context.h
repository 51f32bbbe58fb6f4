#pragma once

#include <cstdint>
#include <string_view>

#include "kelvo/c/context.h"
#include "kelvo/channel/context_ref.h"
#include "kelvo/detail/meta_map.h"

namespace kelvo::channel {

// The context of one publication: string meta values plus the flag and kind
// that only the runtime reads and writes. It implements
// kelvo_channel_context_base_t over its own memory; hand the runtime
// NativeHandle(). A handful of short meta values fit in the object without
// heap allocation. Used by one thread at a time; neither copied nor moved.
class Context {
 public:
  Context() noexcept : record_{&GenOpsBase(), this} {}

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Inserts the pair, or overwrites the value of a present key. May throw
  // std::bad_alloc.
  void SetMetaValue(std::string_view key, std::string_view value) { meta_.Set(key, value); }

  // The record this context implements; what a ContextRef to it holds.
  const kelvo_channel_context_base_t* NativeHandle() const noexcept { return &record_; }

  // The operation table shared by every channel::Context.
  static const kelvo_channel_context_base_ops_t& GenOpsBase() noexcept { return kOps; }

 private:
  static Context& Self(void* impl) noexcept { return *static_cast<Context*>(impl); }

  static const kelvo_channel_context_base_ops_t kOps;

  kelvo::detail::MetaMap meta_;
  bool flag_ = false;
  std::uint32_t kind_ = 0;
  kelvo_channel_context_base_t record_;
};

inline const kelvo_channel_context_base_ops_t Context::kOps{
    .get_flag = [](void* impl) noexcept { return Self(impl).flag_; },
    .set_flag = [](void* impl) noexcept { Self(impl).flag_ = true; },
    .get_kind = [](void* impl) noexcept { return Self(impl).kind_; },
    .get_meta_value = [](void* impl, kelvo_string_view_t key) noexcept {
      return Self(impl).meta_.Get(kelvo::detail::FromC(key));
    },
    .set_meta_value = [](void* impl, kelvo_string_view_t key, kelvo_string_view_t value) noexcept {
      Self(impl).meta_.SetNoThrow(key, value);
    },
    .get_meta_keys = [](void* impl) noexcept { return Self(impl).meta_.KeysNoThrow(); },
    .get_meta_key_values = [](void* impl) noexcept { return Self(impl).meta_.KeyValuesNoThrow(); },
};

}  // namespace kelvo::channel
