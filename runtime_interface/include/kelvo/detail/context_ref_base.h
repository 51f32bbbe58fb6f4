#pragma once

#include <string_view>

#include "kelvo/detail/null_reference.h"

namespace kelvo::detail {

// The one-pointer reference shared by the RPC and channel context
// references: both records have `ops` and `impl` and the same meta-value
// entries. Converts to the record pointer, null allowed, and so tests false
// when null. SetMetaValue and GetMetaValue throw KelvoException "Reference is
// null." when the pointer or its ops is null.
template <typename Record>
class ContextRefBase {
 public:
  ContextRefBase() noexcept = default;
  ContextRefBase(const Record* base) noexcept : base_(base) {}  // NOLINT: a thin pointer wrapper

  // Inserts the pair or overwrites the value of a present key.
  void SetMetaValue(std::string_view key, std::string_view value) const {
    Check();
    base_->ops->set_meta_value(base_->impl, ToC(key), ToC(value));
  }

  // The stored value; an empty view (with a non-null pointer) when absent.
  std::string_view GetMetaValue(std::string_view key) const {
    Check();
    return FromC(base_->ops->get_meta_value(base_->impl, ToC(key)));
  }

  const Record* NativeHandle() const noexcept { return base_; }
  operator const Record*() const noexcept { return base_; }  // NOLINT

 private:
  void Check() const {
    if (base_ == nullptr || base_->ops == nullptr) [[unlikely]] {
      ThrowNullReference();
    }
  }

  const Record* base_ = nullptr;
};

}  // namespace kelvo::detail
