#pragma once

#include "kelvo/c/records.h"
#include "kelvo/channel/channel_handle_ref.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/logger/logger_ref.h"
#include "kelvo/rpc/rpc_handle_ref.h"

namespace kelvo {

// One-pointer reference to the runtime core record. Copyable; owns nothing.
// The references it returns are obtained at each use, not cached. Every
// operation throws KelvoException "Reference is null." when the reference is
// null.
class CoreRef {
 public:
  CoreRef() noexcept = default;
  explicit CoreRef(const kelvo_core_base_t* base) noexcept : base_(base) {}

  logger::LoggerRef GetLogger() const {
    Check();
    return logger::LoggerRef(base_->get_logger(base_->impl));
  }

  rpc::RpcHandleRef GetRpcHandle() const {
    Check();
    return rpc::RpcHandleRef(base_->get_rpc_handle(base_->impl));
  }

  channel::ChannelHandleRef GetChannelHandle() const {
    Check();
    return channel::ChannelHandleRef(base_->get_channel_handle(base_->impl));
  }

  const kelvo_core_base_t* NativeHandle() const noexcept { return base_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

 private:
  void Check() const {
    if (base_ == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
  }

  const kelvo_core_base_t* base_ = nullptr;
};

}  // namespace kelvo
