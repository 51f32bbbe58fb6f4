/*
 * Each fake embeds a C record whose entries are captureless lambdas; they get back to their object
 * by casting impl, then store what they were given in plain fields for the test to read. FakeCore
 * ties the logger, RPC handle and channel handle together, and the channel handle passes on a
 * publisher that the test supplies. Records point into the fakes, so a fake has to outlive every
 * wrapper built on it.
 */
#pragma once

// Small stand-ins for the runtime's records, just enough for the tests of the
// typed wrappers. Each fake records the arguments of its last call.

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/c/interface.h"
#include "kelvo/util/function.h"

namespace kelvo_test {

struct FakeRpcHandle {
  int calls = 0;
  bool accept = true;
  std::string func_name;
  // Starts as a marker that is not null, so a test can tell a null that was really passed from a
  // registration that never happened.
  const void* custom_type_support = reinterpret_cast<const void*>(1);
  const kelvo_type_support_base_t* req_type_support = nullptr;
  const kelvo_type_support_base_t* rsp_type_support = nullptr;
  const kelvo_rpc_context_base_t* ctx = nullptr;
  const kelvo_rpc_context_base_t* client_ctx = nullptr;
  const void* req = nullptr;
  void* rsp = nullptr;
  // Only the address is kept: the fake neither runs the callable nor takes it over. A test that
  // wants to call it must do so while the caller's record is still alive.
  kelvo_function_base_t* callback = nullptr;

  static FakeRpcHandle& Of(void* impl) { return *static_cast<FakeRpcHandle*>(impl); }

  kelvo_rpc_handle_base_t record{
      .register_service_func = [](void* impl, kelvo_string_view_t name, const void* custom,
                                  const kelvo_type_support_base_t* req_ts, const kelvo_type_support_base_t* rsp_ts,
                                  kelvo_function_base_t* func) {
        auto& self = Of(impl);
        ++self.calls;
        // The name is copied because the view only borrows its characters, so a test can compare
        // it long after the call.
        self.func_name.assign(name.str, name.len);
        self.custom_type_support = custom;
        self.req_type_support = req_ts;
        self.rsp_type_support = rsp_ts;
        self.callback = func;
        // With accept set to false the fake plays a runtime that refuses the registration; the
        // arguments are recorded either way.
        return self.accept;
      },
      .register_client_func = [](void* impl, kelvo_string_view_t name, const void* custom,
                                 const kelvo_type_support_base_t* req_ts, const kelvo_type_support_base_t* rsp_ts) {
        auto& self = Of(impl);
        ++self.calls;
        self.func_name.assign(name.str, name.len);
        self.custom_type_support = custom;
        self.req_type_support = req_ts;
        self.rsp_type_support = rsp_ts;
        return self.accept;
      },
      .invoke = [](void* impl, kelvo_string_view_t name, const kelvo_rpc_context_base_t* ctx, const void* req,
                   void* rsp, kelvo_function_base_t* callback) {
        auto& self = Of(impl);
        ++self.calls;
        self.func_name.assign(name.str, name.len);
        self.ctx = ctx;
        self.req = req;
        self.rsp = rsp;
        self.callback = callback;
      },
      .inherit_server_context =
          [](void* impl, const kelvo_rpc_context_base_t* server, const kelvo_rpc_context_base_t* client) {
            auto& self = Of(impl);
            ++self.calls;
            // The server context shares the ctx field with invoke, while the client context has
            // its own field, so swapped arguments show up in a test.
            self.ctx = server;
            self.client_ctx = client;
          },
      .impl = this};

  FakeRpcHandle() = default;
  // record.impl holds this, so the record inside a copy would go on writing to the first object.
  FakeRpcHandle(const FakeRpcHandle&) = delete;
  FakeRpcHandle& operator=(const FakeRpcHandle&) = delete;
};

struct FakeLogger {
  int calls = 0;
  // The threshold handed to the caller. It is separate from line_level, which holds the level of
  // the last line logged, so setting one does not disturb the other.
  kelvo_log_level_t level = KELVO_LOG_LEVEL_WARN;
  kelvo_log_level_t line_level = KELVO_LOG_LEVEL_TRACE;
  std::uint32_t line = 0;
  std::string file, function, text;

  kelvo_logger_base_t record{
      .get_log_level =
          [](void* impl) {
            auto& self = *static_cast<FakeLogger*>(impl);
            // Level queries count as well as logged lines: one query followed by one line leaves
            // calls at 2.
            ++self.calls;
            return self.level;
          },
      .log =
          [](void* impl, kelvo_log_level_t level, std::uint32_t line, const char* file, const char* function,
             const char* data, std::size_t size) {
            auto& self = *static_cast<FakeLogger*>(impl);
            ++self.calls;
            self.line_level = level;
            self.line = line;
            // File and function are read up to their terminating null, so neither may be null; the
            // text is taken by its size and needs no terminator.
            self.file = file;
            self.function = function;
            self.text.assign(data, size);
          },
      .impl = this};

  FakeLogger() = default;
  FakeLogger(const FakeLogger&) = delete;
  FakeLogger& operator=(const FakeLogger&) = delete;
};

struct FakePublisher {
  int calls = 0;
  bool accept = true;
  const kelvo_type_support_base_t* type_support = nullptr;
  std::string msg_type;
  const kelvo_channel_context_base_t* ctx = nullptr;
  // Just the address of the caller's message, for identity checks; the fake never reads through
  // it.
  const void* msg = nullptr;
  // Meta values of the context as the publisher saw them during publish.
  std::vector<std::pair<std::string, std::string>> seen_meta;

  kelvo_channel_publisher_base_t record{
      .register_publish_type =
          [](void* impl, const kelvo_type_support_base_t* ts) {
            auto& self = *static_cast<FakePublisher*>(impl);
            ++self.calls;
            self.type_support = ts;
            return self.accept;
          },
      .publish =
          [](void* impl, kelvo_string_view_t msg_type, const kelvo_channel_context_base_t* ctx, const void* msg) {
            auto& self = *static_cast<FakePublisher*>(impl);
            ++self.calls;
            self.msg_type.assign(msg_type.str, msg_type.len);
            self.ctx = ctx;
            self.msg = msg;
            // Cleared first, so the list describes the latest publish and not a mix of several.
            self.seen_meta.clear();
            // The metadata is copied during the call because a context built only for this publish
            // may be gone once it returns. A null context or null ops leaves the list empty.
            if (ctx != nullptr && ctx->ops != nullptr) {
              kelvo_string_view_list_t kv = ctx->ops->get_meta_key_values(ctx->impl);
              // Keys sit at even positions with their values right after them, so a list of 4
              // views yields 2 pairs.
              for (std::size_t i = 0; i + 1 < kv.len; i += 2) {
                self.seen_meta.emplace_back(std::string(kv.data[i].str, kv.data[i].len),
                                            std::string(kv.data[i + 1].str, kv.data[i + 1].len));
              }
            }
          },
      .reserved_3 = nullptr,
      .reserved_4 = nullptr,
      .impl = this};

  FakePublisher() = default;
  FakePublisher(const FakePublisher&) = delete;
  FakePublisher& operator=(const FakePublisher&) = delete;
};

struct FakeChannelHandle {
  FakePublisher* publisher = nullptr;  // what get_publisher hands out (null: none)
  std::string topic;

  kelvo_channel_handle_base_t record{
      .get_publisher = [](void* impl, kelvo_string_view_t topic) -> const kelvo_channel_publisher_base_t* {
        auto& self = *static_cast<FakeChannelHandle*>(impl);
        // The topic is stored before the publisher is looked at, so it can be checked even when
        // none is handed out.
        self.topic.assign(topic.str, topic.len);
        return self.publisher != nullptr ? &self.publisher->record : nullptr;
      },
      .reserved_2 = nullptr,
      .reserved_3 = nullptr,
      .impl = this};

  FakeChannelHandle() = default;
  FakeChannelHandle(const FakeChannelHandle&) = delete;
  FakeChannelHandle& operator=(const FakeChannelHandle&) = delete;
};

struct FakeCore {
  FakeLogger logger;
  FakeRpcHandle rpc;
  FakeChannelHandle channel;

  kelvo_core_base_t record{
      .reserved_1 = nullptr,
      .reserved_2 = nullptr,
      .reserved_3 = nullptr,
      .get_logger = [](void* impl) -> const kelvo_logger_base_t* { return &static_cast<FakeCore*>(impl)->logger.record; },
      .reserved_5 = nullptr,
      .get_rpc_handle = [](void* impl) -> const kelvo_rpc_handle_base_t* {
        return &static_cast<FakeCore*>(impl)->rpc.record;
      },
      .get_channel_handle = [](void* impl) -> const kelvo_channel_handle_base_t* {
        return &static_cast<FakeCore*>(impl)->channel.record;
      },
      .reserved_8 = nullptr,
      .impl = this};

  FakeCore() = default;
  // Besides its own impl, the nested fakes hold pointers to themselves, so the whole group has to
  // stay at one address.
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;
};

}  // namespace kelvo_test
