#pragma once

#include <string>
#include <string_view>

#include "kelvo/channel/context.h"
#include "kelvo/channel/context_ref.h"
#include "kelvo/channel/publisher_ref.h"

namespace kelvo::channel {

namespace detail {

inline constexpr std::string_view kSerializationTypeKey = "kelvo-serialization_type";

// "pb:" and the message's full type name, built once per type.
template <class T>
const std::string& PublishTypeName() {
  static const std::string kMsgTypeName = "pb:" + T().GetTypeName();
  return kMsgTypeName;
}

}  // namespace detail

// Publishes one protobuf message. With a context, its serialization type is
// kept when set and made "pb" when empty; without one, a fresh context saying
// "pb" is used for the call. Throws KelvoException "Reference is null." for a
// null publisher (after the serialization type was set) or for a context
// record without operations (before anything else). The message and the
// context may change again once this returns.
template <class T>
void Publish(PublisherRef publisher, ContextRef ctx, const T& msg) {
  const std::string& type_name = detail::PublishTypeName<T>();
  if (ctx) {
    if (ctx.GetMetaValue(detail::kSerializationTypeKey).empty()) {
      ctx.SetMetaValue(detail::kSerializationTypeKey, "pb");
    }
    publisher.Publish(type_name, ctx, &msg);
    return;
  }
  Context local;
  local.SetMetaValue(detail::kSerializationTypeKey, "pb");
  publisher.Publish(type_name, local.NativeHandle(), &msg);
}

}  // namespace kelvo::channel
