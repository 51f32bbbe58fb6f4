#pragma once

#include <any>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <unifex/task.hpp>

#include "kelvo/channel/context.h"
#include "kelvo/channel/context_ref.h"
#include "kelvo/channel/publish.h"
#include "kelvo/channel/publisher_ref.h"
#include "kelvo/detail/null_reference.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/context/detail/report.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/context/service.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/core/res.h"

namespace kelvoe::core {

namespace details {

// What a publisher record's `publish_func` slot holds.
template <typename T>
using PublishFunction = std::function<void(kelvo::channel::PublisherRef, kelvo::channel::ContextRef, T const&)>;

inline constexpr std::string_view kChannelTraceParentKey = "kelvo_otp-traceparent";
inline constexpr std::string_view kChannelStartNewTraceKey = "kelvo_otp-start_new_trace";

// The outermost task of a posted chain: it owns the callable, so a coroutine
// lambda's captures live as long as its task, and it ends the chain on an
// exception instead of passing it on.
template <typename F>
co::Task<void> RunPosted(F f, std::weak_ptr<Context> core, std::source_location loc) {
  std::exception_ptr failure;
  try {
    co_await f();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (auto locked = core.lock()) ReportError(*locked, loc, "Posted task failed: {}", DescribeException(failure));
  }
}

// A task frame that has been handed on: a scope that no longer takes work
// destroys it unrun, without the stop for a task that was never used.
class HandedOnTask {
 public:
  explicit HandedOnTask(co::Task<void>&& task) noexcept : handle_(std::move(task).release_task_handle()) {}
  HandedOnTask(HandedOnTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  HandedOnTask& operator=(HandedOnTask&&) = delete;
  ~HandedOnTask() {
    if (handle_.coro) handle_.coro.destroy();
  }

  unifex::task_handle<void> release_task_handle() && noexcept { return std::exchange(handle_, {}); }

 private:
  unifex::task_handle<void> handle_;
};

}  // namespace details

// Publishing on a topic.
// What Context::pub() returns: the context and the caller's location, which
// every log line and error of these operations carries.
struct Context::OpPub {
  Context* ctx;
  std::source_location loc;

  // Creates the publisher record of `topic` for messages of type T. Throws
  // KelvoException "Get publisher for topic [{}] failed." when the runtime
  // has no publisher for it and "Register publish type for topic [{}]
  // failed." when it refuses T; nothing is appended then.
  template <typename T>
  res::Channel<T> Init(std::string_view topic) const {
    auto [channel, record] = DoInit<T>(topic);
    record.publish_func = CreatePublishFunction<T>();
    return std::move(channel);
  }

  // Init without the publish function; the record reference is valid until
  // the next record is appended.
  template <typename T>
  std::pair<res::Channel<T>, ChannelContext&> DoInit(std::string_view topic) const {
    ChannelContext record;
    record.publisher = ctx->core.GetChannelHandle().GetPublisher(topic);
    ctx->check(static_cast<bool>(record.publisher), loc).Error("Get publisher for topic [{}] failed.", topic);
    if (!record.publisher.RegisterPublishType(kelvo::GetProtobufMessageTypeSupport<T>())) {
      ctx->raise(loc).Error("Register publish type for topic [{}] failed.", topic);
    }
    ChannelContext& stored = ctx->channel_contexts.emplace_back(std::move(record));
    ctx->log(loc).Info("Init publisher for topic [{}] succeeded.", topic);
    res::Channel<T> channel;
    channel.name = std::string(topic);
    channel.index = ctx->channel_contexts.size() - 1;
    channel.context_id = ctx->id;
    return {std::move(channel), stored};
  }

  template <typename T>
  static details::PublishFunction<T> CreatePublishFunction() {
    return [](kelvo::channel::PublisherRef publisher, kelvo::channel::ContextRef channel_ctx, T const& msg) {
      kelvo::channel::Publish<T>(publisher, channel_ctx, msg);
    };
  }

  // Publishes `msg` on `channel` with a fresh context of its own.
  template <typename T>
  void Publish(res::Channel<T> const& channel, T const& msg) const {
    kelvo::channel::Context channel_ctx;
    Publish(channel, kelvo::channel::ContextRef(channel_ctx.NativeHandle()), msg);
  }

  // Publishes `msg` on `channel` with `channel_ctx`, adding
  // "kelvo_otp-start_new_trace" when tracing is on and the context carries
  // no trace parent. Throws KelvoException for a handle of another context.
  // Thread-safe once initialisation is over.
  template <typename T>
  void Publish(res::Channel<T> const& channel, kelvo::channel::ContextRef channel_ctx, T const& msg) const {
    ctx->check(channel.context_id == ctx->id, loc)
        .Error("Wrong use of res::Channel [{}], current context is [{}], but yours is [{}].", channel.name, ctx->id,
               channel.context_id);
    ChannelContext& record = ctx->channel_contexts[channel.index];
    if (ctx->trace_enabled) {
      if (!channel_ctx) kelvo::detail::ThrowNullReference();
      if (channel_ctx.GetMetaValue(details::kChannelTraceParentKey).empty()) {
        channel_ctx.SetMetaValue(details::kChannelStartNewTraceKey, "True");
      }
    }
    std::any_cast<details::PublishFunction<T>&>(record.publish_func)(record.publisher, channel_ctx, msg);
  }
};

}  // namespace kelvoe::core

// Executor::Post is defined with the publishing templates wherever the ctx
// library's headers are visible, that is everywhere but inside the core
// library itself, which never posts.
#if __has_include("kelvoe/ctx/ctx.h")
#include "kelvoe/ctx/post.h"
#endif
