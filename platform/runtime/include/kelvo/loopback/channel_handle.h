#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/c/records.h"

namespace kelvo::loopback {

class ChannelHandle;
class Logger;

// One publication as a subscriber sees it. Everything it refers to is valid
// only during the subscriber's callback.
struct ReceivedMessage {
  std::string_view topic;
  std::string_view type_name;           // as passed to publish: "pb:" and the full message name
  std::string_view serialization_type;  // the context's "kelvo-serialization_type", "pb" when it had none
  kelvo_buffer_array_view_t payload;    // the serialized message
  std::span<const std::pair<std::string, std::string>> meta;  // the context's meta values

  // The meta value of `key`, empty when absent.
  std::string_view MetaValue(std::string_view key) const noexcept;

  // Parses the payload into `msg` through `type_support` with the
  // publication's serialization type; false when that fails.
  bool Deserialize(const kelvo_type_support_base_t* type_support, void* msg) const noexcept;

  // The payload as one string.
  std::string Bytes() const;
};

// The publisher of one topic, behind kelvo_channel_publisher_base_t. Lives as
// long as its channel handle. Thread-safe.
class Publisher {
 public:
  Publisher(ChannelHandle& owner, std::string topic);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string& Topic() const noexcept { return topic_; }
  const kelvo_channel_publisher_base_t* Record() const noexcept { return &record_; }

  // Records the type support under its type name; false for null, or when
  // the channel handle denies publish types on this topic.
  bool RegisterPublishType(const kelvo_type_support_base_t* type_support) noexcept;

  // Serializes `msg` with the type support registered for `msg_type` and the
  // context's serialization type ("pb" when empty), then calls the topic's
  // subscribers on the calling thread before returning. A type that was not
  // registered, or a failed serialization, drops the message with a Warn line.
  void Publish(std::string_view msg_type, const kelvo_channel_context_base_t* ctx, const void* msg) noexcept;

 private:
  ChannelHandle& owner_;
  std::string topic_;
  std::mutex mutex_;
  std::map<std::string, const kelvo_type_support_base_t*, std::less<>> types_;  // guarded by mutex_
  kelvo_channel_publisher_base_t record_;
};

// The channel handle behind kelvo_channel_handle_base_t: one publisher per
// topic, made on first request, and in-process subscribers. Thread-safe.
class ChannelHandle {
 public:
  using Callback = std::function<void(const ReceivedMessage&)>;
  using SubscriptionId = std::uint64_t;

  // `logger` (may be null) must outlive the handle.
  explicit ChannelHandle(Logger* logger);
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;
  ~ChannelHandle();

  // The record that the core's get_channel_handle entry returns.
  const kelvo_channel_handle_base_t* Record() const noexcept { return &record_; }

  // The topic's publisher, made on first use; null when the topic is denied.
  Publisher* GetPublisher(std::string_view topic);

  // Calls `callback` for every later publication on `topic`, on the
  // publishing thread, inside publish. Returns an id for Unsubscribe.
  SubscriptionId Subscribe(std::string topic, Callback callback);

  // Stops the subscription. A publication already running on another thread
  // may still call it once.
  void Unsubscribe(SubscriptionId id);

  // From now on get_publisher returns null for `topic` (a publisher handed out
  // before stays usable).
  void DenyTopic(std::string topic);

  // From now on register_publish_type on `topic`'s publisher returns false.
  void DenyPublishType(std::string topic);

 private:
  friend class Publisher;

  struct Subscription {
    std::string topic;
    std::shared_ptr<const Callback> callback;
  };

  std::vector<std::shared_ptr<const Callback>> SubscribersOf(std::string_view topic) const;
  bool PublishTypeDenied(std::string_view topic) const;

  Logger* logger_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Publisher>, std::less<>> publishers_;  // guarded by mutex_
  std::map<SubscriptionId, Subscription> subscriptions_;     // guarded by mutex_; in subscription order
  SubscriptionId next_id_ = 1;                               // guarded by mutex_
  std::set<std::string, std::less<>> denied_topics_;         // guarded by mutex_
  std::set<std::string, std::less<>> denied_publish_types_;  // guarded by mutex_
  kelvo_channel_handle_base_t record_;
};

}  // namespace kelvo::loopback
