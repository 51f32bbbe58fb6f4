/*
 * A publication is serialized once into local buffers, and the same bytes are then shown to each
 * subscriber of the topic in turn. C callers enter through static functions that turn the record's
 * impl pointer back into the object, and no exception leaves through them. The handle's mutex
 * guards topics, subscriptions and denials, while each publisher's own mutex guards its type
 * table. The two are not held together, and neither is held while a type support or a subscriber
 * runs.
 */
#include "kelvo/loopback/channel_handle.h"

#include "c_strings.h"
#include "kelvo/loopback/buffer_array.h"
#include "kelvo/loopback/logger.h"

namespace kelvo::loopback {
namespace {

void Unused(void*) {}

bool RegisterPublishTypeEntry(void* impl, const kelvo_type_support_base_t* type_support) {
  return static_cast<Publisher*>(impl)->RegisterPublishType(type_support);
}

void PublishEntry(void* impl, kelvo_string_view_t msg_type, const kelvo_channel_context_base_t* ctx, const void* msg) {
  static_cast<Publisher*>(impl)->Publish(FromC(msg_type), ctx, msg);
}

const kelvo_channel_publisher_base_t* GetPublisherEntry(void* impl, kelvo_string_view_t topic) {
  try {
    Publisher* publisher = static_cast<ChannelHandle*>(impl)->GetPublisher(FromC(topic));
    // Null therefore means either a denied topic or an exception, such as a failed allocation.
    return publisher == nullptr ? nullptr : publisher->Record();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::string_view ReceivedMessage::MetaValue(std::string_view key) const noexcept {
  // The first match wins when a key occurs twice. A key with an empty value looks the same as an
  // absent one.
  for (const auto& [k, v] : meta) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

bool ReceivedMessage::Deserialize(const kelvo_type_support_base_t* type_support, void* msg) const noexcept {
  if (type_support == nullptr || msg == nullptr) {
    return false;
  }
  try {
    return type_support->deserialize(type_support->impl, ToC(serialization_type), payload, msg);
  } catch (...) {
    return false;
  }
}

std::string ReceivedMessage::Bytes() const {
  std::string bytes;
  for (size_t i = 0; i < payload.len; ++i) {
    bytes.append(static_cast<const char*>(payload.data[i].data), payload.data[i].len);
  }
  return bytes;
}

Publisher::Publisher(ChannelHandle& owner, std::string topic)
    : owner_(owner),
      topic_(std::move(topic)),
      record_{&RegisterPublishTypeEntry, &PublishEntry, &Unused, &Unused, this} {}

bool Publisher::RegisterPublishType(const kelvo_type_support_base_t* type_support) noexcept {
  if (type_support == nullptr) {
    return false;
  }
  try {
    // This check takes and releases the handle's mutex before the publisher's own is locked, so no
    // lock order between the two arises.
    if (owner_.PublishTypeDenied(topic_)) {
      return false;
    }
    const std::string_view name = FromC(type_support->type_name(type_support->impl));
    std::lock_guard lock(mutex_);
    // Registering a type name again replaces the earlier entry. Only the pointer is kept, so the
    // type support must outlive its use by this publisher.
    types_.insert_or_assign(std::string(name), type_support);
    return true;
  } catch (...) {
    return false;
  }
}

void Publisher::Publish(std::string_view msg_type, const kelvo_channel_context_base_t* ctx, const void* msg) noexcept {
  try {
    const kelvo_type_support_base_t* type_support = nullptr;
    {
      // The lock covers the lookup alone. A subscriber may thus register a type or publish on this
      // same topic from its callback without deadlocking.
      std::lock_guard lock(mutex_);
      if (auto it = types_.find(msg_type); it != types_.end()) {
        type_support = it->second;
      }
    }
    if (type_support == nullptr) {
      if (owner_.logger_ != nullptr) {
        owner_.logger_->Log(KELVO_LOG_LEVEL_WARN,
                            {"Type [", msg_type, "] is not registered on topic [", topic_, "]; dropped."});
      }
      return;
    }
    std::string serialization_type(kDefaultSerializationType);
    MetaValues meta;
    if (ctx != nullptr && ctx->ops != nullptr) {
      if (const auto value = FromC(ctx->ops->get_meta_value(ctx->impl, ToC(kSerializationTypeKey))); !value.empty()) {
        serialization_type.assign(value);
      }
      // The key/value pairs are copied into owned strings, so subscribers read them without going
      // back to the context.
      meta = CopyMeta(ctx->ops->get_meta_key_values(ctx->impl));
    }
    BufferArray payload;
    // On failure, buffers already appended are freed when `payload` goes out of scope.
    if (!type_support->serialize(type_support->impl, ToC(serialization_type), msg, MallocBufferArrayAllocator(),
                                 payload.Record())) {
      if (owner_.logger_ != nullptr) {
        owner_.logger_->Log(KELVO_LOG_LEVEL_WARN, {"Failed to serialize [", msg_type, "] as [", serialization_type,
                                                   "] on topic [", topic_, "]; dropped."});
      }
      return;
    }
    // This holds only views into the locals above and the caller's `msg_type`, which is why a
    // subscriber must copy whatever it wants to keep.
    const ReceivedMessage received{topic_, msg_type, serialization_type, payload.View(), meta};
    // The loop walks a snapshot taken under the lock and runs without it, so a callback may
    // subscribe or unsubscribe. One removed during the loop is still called, because the snapshot
    // shares ownership of it.
    for (const auto& callback : owner_.SubscribersOf(topic_)) {
      // Catching per subscriber lets the remaining ones still receive the message.
      try {
        (*callback)(received);
      } catch (...) {
        if (owner_.logger_ != nullptr) {
          owner_.logger_->Log(KELVO_LOG_LEVEL_WARN, {"A subscriber of topic [", topic_, "] threw."});
        }
      }
    }
  } catch (...) {
    // Out of memory: the publication is lost; nothing may cross the record.
  }
}

ChannelHandle::ChannelHandle(Logger* logger) : logger_(logger), record_{&GetPublisherEntry, &Unused, &Unused, this} {}

ChannelHandle::~ChannelHandle() = default;

Publisher* ChannelHandle::GetPublisher(std::string_view topic) {
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so a denial also hides a publisher that already exists.
  if (denied_topics_.contains(topic)) {
    return nullptr;
  }
  auto it = publishers_.find(topic);
  if (it == publishers_.end()) {
    // Creation happens under the lock, so two threads asking for a new topic get the same
    // publisher. The unique_ptr keeps its address fixed, which the record's impl pointer relies
    // on.
    it = publishers_.emplace(std::string(topic), std::make_unique<Publisher>(*this, std::string(topic))).first;
  }
  return it->second.get();
}

ChannelHandle::SubscriptionId ChannelHandle::Subscribe(std::string topic, Callback callback) {
  auto shared = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lock(mutex_);
  const SubscriptionId id = next_id_++;
  subscriptions_.emplace(id, Subscription{std::move(topic), std::move(shared)});
  return id;
}

void ChannelHandle::Unsubscribe(SubscriptionId id) {
  std::shared_ptr<const Callback> released;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = subscriptions_.find(id); it != subscriptions_.end()) {
    // Locals are destroyed in reverse order, so the lock is released before `released` may drop
    // the last reference. Destroying the callback's captures can then call into this handle
    // without deadlocking.
    released = std::move(it->second.callback);
    subscriptions_.erase(it);
  }
}

void ChannelHandle::DenyTopic(std::string topic) {
  std::lock_guard lock(mutex_);
  denied_topics_.insert(std::move(topic));
}

void ChannelHandle::DenyPublishType(std::string topic) {
  std::lock_guard lock(mutex_);
  denied_publish_types_.insert(std::move(topic));
}

std::vector<std::shared_ptr<const ChannelHandle::Callback>> ChannelHandle::SubscribersOf(std::string_view topic) const {
  std::vector<std::shared_ptr<const Callback>> callbacks;
  std::lock_guard lock(mutex_);
  // Ids increase, so map order is subscription order: with ids 1 and 3 on this topic and 2 on
  // another, the result is the callbacks of 1, then 3.
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.topic == topic) {
      callbacks.push_back(subscription.callback);
    }
  }
  return callbacks;
}

bool ChannelHandle::PublishTypeDenied(std::string_view topic) const {
  std::lock_guard lock(mutex_);
  return denied_publish_types_.contains(topic);
}

}  // namespace kelvo::loopback
