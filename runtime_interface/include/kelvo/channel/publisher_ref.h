#pragma once

#include <string_view>

#include "kelvo/c/records.h"
#include "kelvo/channel/context_ref.h"
#include "kelvo/detail/null_reference.h"

namespace kelvo::channel {

// One-pointer reference to a topic's publisher record. Copyable; owns
// nothing; usable from any thread. Every operation throws KelvoException
// "Reference is null." before calling anything when the reference is null.
class PublisherRef {
 public:
  PublisherRef() noexcept = default;
  explicit PublisherRef(const kelvo_channel_publisher_base_t* base) noexcept : base_(base) {}

  // True when messages of the type may be published on the topic.
  bool RegisterPublishType(const kelvo_type_support_base_t* msg_type_support) const {
    Check();
    return base_->register_publish_type(base_->impl, msg_type_support);
  }

  // Publishes one message; message and context may go as soon as this returns.
  void Publish(std::string_view msg_type, ContextRef ctx, const void* msg) const {
    Check();
    base_->publish(base_->impl, kelvo::detail::ToC(msg_type), ctx.NativeHandle(), msg);
  }

  const kelvo_channel_publisher_base_t* NativeHandle() const noexcept { return base_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

 private:
  void Check() const {
    if (base_ == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
  }

  const kelvo_channel_publisher_base_t* base_ = nullptr;
};

}  // namespace kelvo::channel
