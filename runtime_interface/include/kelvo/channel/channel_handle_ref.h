#pragma once

#include <string_view>

#include "kelvo/c/records.h"
#include "kelvo/channel/publisher_ref.h"
#include "kelvo/detail/null_reference.h"

namespace kelvo::channel {

// One-pointer reference to the runtime's channel handle record. Copyable;
// owns nothing. GetPublisher throws KelvoException "Reference is null." when
// the reference is null.
class ChannelHandleRef {
 public:
  ChannelHandleRef() noexcept = default;
  explicit ChannelHandleRef(const kelvo_channel_handle_base_t* base) noexcept : base_(base) {}

  // The topic's publisher; a null reference when the runtime has none.
  PublisherRef GetPublisher(std::string_view topic) const {
    if (base_ == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
    return PublisherRef(base_->get_publisher(base_->impl, kelvo::detail::ToC(topic)));
  }

  const kelvo_channel_handle_base_t* NativeHandle() const noexcept { return base_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

 private:
  const kelvo_channel_handle_base_t* base_ = nullptr;
};

}  // namespace kelvo::channel
