/*
 * Exercises the thin reference wrappers over the runtime's C records: a reference holds a record
 * pointer and calls through that record's function slots. Compile-time asserts pin the slot
 * layout, and the null tests pin the exception thrown when there is no record to call through. The
 * other tests put a fake record behind a wrapper, make one call and compare what the fake stored
 * with what was passed. References borrow their record, so the fake is declared before the
 * reference built on it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "fake_runtime.h"
#include "kelvo/channel/channel_handle_ref.h"
#include "kelvo/channel/context_ref.h"
#include "kelvo/channel/publisher_ref.h"
#include "kelvo/core_ref.h"
#include "kelvo/logger/logger_ref.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/full_func_name.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "support/alloc_counter.h"

namespace {

using kelvo::common::util::KelvoException;

// The runtime reads the records by slot, so the slot order is the contract.
constexpr std::size_t kSlot = sizeof(void (*)());
// Offsets are counted in function-pointer widths, so slot 3 is byte 24 where pointers take 8
// bytes. Adding or reordering a member ahead of an asserted one stops the build here, instead of
// letting a caller reach a different function through an old slot.
static_assert(offsetof(kelvo_core_base_t, get_logger) == 3 * kSlot);
static_assert(offsetof(kelvo_core_base_t, get_rpc_handle) == 5 * kSlot);
static_assert(offsetof(kelvo_core_base_t, get_channel_handle) == 6 * kSlot);
// impl follows the function slots, so pinning it also catches a function added or removed anywhere
// before it, even one that has no assert of its own.
static_assert(offsetof(kelvo_core_base_t, impl) == 8 * kSlot);
static_assert(offsetof(kelvo_logger_base_t, log) == 1 * kSlot);
static_assert(offsetof(kelvo_logger_base_t, impl) == 2 * kSlot);
static_assert(offsetof(kelvo_rpc_handle_base_t, invoke) == 2 * kSlot);
static_assert(offsetof(kelvo_rpc_handle_base_t, impl) == 4 * kSlot);
static_assert(offsetof(kelvo_channel_handle_base_t, impl) == 3 * kSlot);
static_assert(offsetof(kelvo_channel_publisher_base_t, publish) == 1 * kSlot);
static_assert(offsetof(kelvo_channel_publisher_base_t, impl) == 4 * kSlot);
static_assert(offsetof(kelvo_executor_base_t, execute) == 5 * kSlot);
static_assert(offsetof(kelvo_executor_base_t, impl) == 8 * kSlot);
static_assert(offsetof(kelvo_buffer_array_allocator_t, allocate) == 1 * kSlot);
static_assert(offsetof(kelvo_buffer_array_allocator_t, impl) == 3 * kSlot);
static_assert(offsetof(kelvo_type_support_base_t, serialize) == 5 * kSlot);
static_assert(offsetof(kelvo_type_support_base_t, impl) == 10 * kSlot);
static_assert(offsetof(kelvo_rpc_context_base_ops_t, get_meta_value) == 5 * kSlot);
static_assert(offsetof(kelvo_rpc_context_base_ops_t, get_meta_key_values) == 8 * kSlot);
static_assert(offsetof(kelvo_channel_context_base_ops_t, get_meta_value) == 3 * kSlot);
static_assert(offsetof(kelvo_channel_context_base_ops_t, get_meta_key_values) == 6 * kSlot);
// Unlike its neighbours this is a plain byte count. It does not scale with kSlot, so ops has to
// start at byte 24 whatever the pointer width is.
static_assert(offsetof(kelvo_function_base_t, ops) == 24);

// Passes only when the call throws a KelvoException whose text matches through both what() and the
// message member. ADD_FAILURE records the missing exception without throwing, so a caller looping
// over many calls still reaches the remaining ones.
void ExpectNullReference(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const KelvoException& e) {
    EXPECT_STREQ(e.what(), "Reference is null.");
    EXPECT_EQ(e.message, "Reference is null.");
  }
}

// Default construction gives a reference without a record.
TEST(References, EveryOperationOfANullReferenceThrows) {
  const kelvo::CoreRef core;
  const kelvo::logger::LoggerRef logger;
  const kelvo::rpc::RpcHandleRef rpc;
  const kelvo::channel::ChannelHandleRef channel;
  const kelvo::channel::PublisherRef publisher;
  const kelvo::rpc::ContextRef rpc_ctx;
  const kelvo::channel::ContextRef channel_ctx;
  EXPECT_FALSE(core);
  EXPECT_FALSE(rpc_ctx);
  EXPECT_FALSE(channel_ctx);

  // One lambda per operation, so that a throw from one does not hide the others. The null and
  // empty arguments do not matter here: the expected error is about the reference itself, which
  // has to be checked before anything is called through it.
  const std::function<void()> calls[] = {
      [&] { core.GetLogger(); },
      [&] { core.GetRpcHandle(); },
      [&] { core.GetChannelHandle(); },
      [&] { logger.GetLogLevel(); },
      [&] { logger.Log(KELVO_LOG_LEVEL_INFO, 1, "", "", "x", 1); },
      [&] { rpc.RegisterClientFunc("pb", "S", "F", nullptr, nullptr, nullptr); },
      [&] { rpc.Invoke("pb:/S/F", {}, nullptr, nullptr, nullptr); },
      [&] { rpc.InheritServerContext({}, {}); },
      [&] { channel.GetPublisher("/t"); },
      [&] { publisher.RegisterPublishType(nullptr); },
      [&] { publisher.Publish("pb:x", {}, nullptr); },
      [&] { rpc_ctx.SetMetaValue("k", "v"); },
      [&] { rpc_ctx.GetMetaValue("k"); },
      [&] { channel_ctx.SetMetaValue("k", "v"); },
      [&] { channel_ctx.GetMetaValue("k"); },
  };
  for (const auto& call : calls) {
    ExpectNullReference(call);
  }
}

// A context record reaches its functions through a separate ops table, so there are two pointers
// to check and not one. A record without the table must raise the same exception as no record,
// rather than end in a call through a null pointer.
TEST(References, ContextRecordWithoutOpsCountsAsNull) {
  const kelvo_rpc_context_base_t rpc_record{nullptr, nullptr};
  const kelvo_channel_context_base_t channel_record{nullptr, nullptr};
  const kelvo::rpc::ContextRef rpc_ctx(&rpc_record);
  const kelvo::channel::ContextRef channel_ctx(&channel_record);
  // The record pointer is there, so the reference is not "absent"...
  EXPECT_TRUE(rpc_ctx);
  // ...but its operations cannot be reached.
  ExpectNullReference([&] { rpc_ctx.SetMetaValue("k", "v"); });
  ExpectNullReference([&] { rpc_ctx.GetMetaValue("k"); });
  ExpectNullReference([&] { channel_ctx.SetMetaValue("k", "v"); });
  ExpectNullReference([&] { channel_ctx.GetMetaValue("k"); });
}

// The name is the type, ":/", the service, "/" and the function, with nothing dropped for empty
// parts. An empty service therefore leaves two slashes in a row, and three empty parts still give
// "://".
TEST(GetFullFuncName, JoinsTypeServiceAndFunction) {
  struct Case {
    const char* rpc_type;
    const char* service;
    const char* func;
    const char* full;
  };
  const Case cases[] = {
      {"pb", "pontix.protocol.SmNodeService", "ExecuteAction", "pb:/pontix.protocol.SmNodeService/ExecuteAction"},
      {"pb", "pontix.protocol.SmService", "CheckRobotConnectable",
       "pb:/pontix.protocol.SmService/CheckRobotConnectable"},
      {"pb", "", "ExecuteAction", "pb://ExecuteAction"},
      {"", "", "", "://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo::rpc::GetFullFuncName(c.rpc_type, c.service, c.func), c.full);
  }
}

// This name has 49 characters, too long for the inline storage of the common std::string
// implementations, so one allocation is the least possible. Capacity equal to size shows that the
// length was worked out before the parts were appended.
TEST(GetFullFuncName, AllocatesOnce) {
  kelvoe::test::AllocCounter counter;
  std::string name = kelvo::rpc::GetFullFuncName("pb", "pontix.protocol.SmNodeService", "ExecuteFallback");
  EXPECT_EQ(counter.ThisThread(), 1u);
  EXPECT_EQ(name.capacity(), name.size());
}

TEST(RpcHandleRef, RegisterClientFuncUsesTheFullName) {
  kelvo_test::FakeRpcHandle fake;
  const kelvo::rpc::RpcHandleRef rpc(&fake.record);
  kelvo_type_support_base_t req{}, rsp{};

  EXPECT_TRUE(rpc.RegisterClientFunc("pb", "pontix.protocol.SmService", "CheckRobotConnectable", nullptr, &req, &rsp));
  EXPECT_EQ(fake.func_name, "pb:/pontix.protocol.SmService/CheckRobotConnectable");
  EXPECT_EQ(fake.custom_type_support, nullptr);
  EXPECT_EQ(fake.req_type_support, &req);
  EXPECT_EQ(fake.rsp_type_support, &rsp);

  // A refusal by the runtime comes back as plain false. Exceptions are kept for the null
  // reference, so a caller has to look at the result.
  fake.accept = false;
  EXPECT_FALSE(rpc.RegisterClientFunc("pb", "S", "F", nullptr, &req, &rsp));
}

// Everything is compared by address. The context records have null members, so the call also shows
// that the wrapper forwards them without using their operations.
TEST(RpcHandleRef, InvokeAndInheritPassTheRecordsThrough) {
  kelvo_test::FakeRpcHandle fake;
  const kelvo::rpc::RpcHandleRef rpc(&fake.record);
  const kelvo_rpc_context_base_t server{nullptr, nullptr}, client{nullptr, nullptr};
  int req = 0, rsp = 0;
  kelvo_function_base_t callback{};

  rpc.Invoke("pb:/S/F", &client, &req, &rsp, &callback);
  EXPECT_EQ(fake.func_name, "pb:/S/F");
  EXPECT_EQ(fake.ctx, &client);
  EXPECT_EQ(fake.req, &req);
  EXPECT_EQ(fake.rsp, &rsp);
  EXPECT_EQ(fake.callback, &callback);

  // The empty braces make a null context reference. As an argument it is allowed and reaches the
  // runtime as a null pointer, while a null handle would throw.
  rpc.Invoke("pb:/S/F", {}, &req, &rsp, &callback);
  EXPECT_EQ(fake.ctx, nullptr);

  // The server context goes first. The two records have different addresses, so swapped arguments
  // would show in the checks below.
  rpc.InheritServerContext(&server, &client);
  EXPECT_EQ(fake.ctx, &server);
  EXPECT_EQ(fake.client_ctx, &client);
}

// Equal addresses show that the getters wrap the core's own records and not copies.
TEST(CoreRef, HandsOutTheCoreRecords) {
  kelvo_test::FakeCore fake;
  const kelvo::CoreRef core(&fake.record);
  EXPECT_EQ(core.GetLogger().NativeHandle(), &fake.logger.record);
  EXPECT_EQ(core.GetRpcHandle().NativeHandle(), &fake.rpc.record);
  EXPECT_EQ(core.GetChannelHandle().NativeHandle(), &fake.channel.record);
}

TEST(LoggerRef, PassesLinesThroughUnchanged) {
  kelvo_test::FakeLogger fake;
  const kelvo::logger::LoggerRef logger(&fake.record);
  EXPECT_EQ(logger.GetLogLevel(), KELVO_LOG_LEVEL_WARN);
  // The length decides how much text is logged, not the terminator: 8 of the 13 characters give
  // "text and".
  logger.Log(KELVO_LOG_LEVEL_ERROR, 42, "node.cpp", "Init", "text and more", 8);
  EXPECT_EQ(fake.line_level, KELVO_LOG_LEVEL_ERROR);
  EXPECT_EQ(fake.line, 42u);
  EXPECT_EQ(fake.file, "node.cpp");
  EXPECT_EQ(fake.function, "Init");
  EXPECT_EQ(fake.text, "text and");
}

// A lookup that finds no publisher does not throw. It returns a reference that tests false, and
// the topic has still been passed to the runtime.
TEST(ChannelHandleRef, MissingPublisherIsANullReference) {
  kelvo_test::FakePublisher publisher;
  kelvo_test::FakeChannelHandle fake;
  const kelvo::channel::ChannelHandleRef channel(&fake.record);

  EXPECT_FALSE(channel.GetPublisher("/kelvoe/sm/node_state"));
  EXPECT_EQ(fake.topic, "/kelvoe/sm/node_state");

  fake.publisher = &publisher;
  const kelvo::channel::PublisherRef ref = channel.GetPublisher("/t");
  // Has to stop the test on failure, because the calls below would throw on a null reference.
  ASSERT_TRUE(ref);
  kelvo_type_support_base_t ts{};
  EXPECT_TRUE(ref.RegisterPublishType(&ts));
  EXPECT_EQ(publisher.type_support, &ts);
  const kelvo_channel_context_base_t ctx{nullptr, nullptr};
  int msg = 0;
  ref.Publish("pb:T", &ctx, &msg);
  EXPECT_EQ(publisher.msg_type, "pb:T");
  EXPECT_EQ(publisher.ctx, &ctx);
  EXPECT_EQ(publisher.msg, &msg);
}

}  // namespace
