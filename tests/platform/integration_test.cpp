// The loopback runtime driven the way the framework drives it: protobuf type
// supports, the typed references and the executor scheduler.
#include <gtest/gtest.h>

#include <string>

#include "kelvo/channel/publish.h"
#include "kelvo/co/kelvo_scheduler.h"
#include "kelvo/core_ref.h"
#include "kelvo/loopback/runtime.h"
#include "kelvo/loopback/status.h"
#include "kelvo/rpc/context.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "platform/probes.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "unifex/scheduler_concepts.hpp"
#include "unifex/sync_wait.hpp"
#include "unifex/then.hpp"

namespace kelvo::loopback {
namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmNodeStateChannel;
using pontix::protocol::SmOpStatus;
using test::Callback;
using test::CallProbe;
using test::ServiceFunc;

// Registration and Invoke below use this same name; the runtime finds the service by it.
constexpr std::string_view kSwitch = "pb:/_/kelvoe/sm/rpc/module_state_switch/arm";

TEST(ProtobufOverLoopback, ACallCarriesProtobufMessagesAsPbAndJson) {
  // A long message, so that both ways span several runtime buffers.
  const std::string long_text(5000, 'x');
  // Each pass gets its own Runtime, because a name can be registered as a service only once per
  // runtime.
  for (const std::string serialization_type : {"pb", "json"}) {
    SCOPED_TRACE(serialization_type);
    Runtime runtime;
    const kelvo::CoreRef core(runtime.Core());
    const kelvo::rpc::RpcHandleRef rpc = core.GetRpcHandle();

    std::string seen_type;
    // The handler receives untyped pointers. The casts hold because the registration below names
    // SmAction and SmOpStatus as request and response types, in that order.
    ServiceFunc serve([&](const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp, kelvo_function_base_t* cb) {
      // Takes the completion over from the record. It has to be called after the response is
      // filled in, since the reply is what sends the response back.
      Callback reply(cb);
      const auto& action = *static_cast<const SmAction*>(req);
      seen_type = std::string(kelvo::rpc::ContextRef(ctx).GetMetaValue("kelvo-serialization_type"));
      auto& status = *static_cast<SmOpStatus*>(rsp);
      // True only if the enum value survived the trip, so the check on has_value also covers the
      // request's type field.
      status.set_has_value(action.type() == SmAction::Type_ACTIVATE);
      status.set_code(0);
      // Sends the 5000 characters back, so one comparison at the caller covers the long text in
      // both directions.
      status.set_message(action.parameter());
      reply(0);
    });
    const std::string name(kSwitch);
    const auto* handle = rpc.NativeHandle();
    ASSERT_TRUE(handle->register_service_func(handle->impl, {name.data(), name.size()}, nullptr,
                                              kelvo::GetProtobufMessageTypeSupport<SmAction>(),
                                              kelvo::GetProtobufMessageTypeSupport<SmOpStatus>(), serve.Base()));
    ASSERT_TRUE(handle->register_client_func(handle->impl, {name.data(), name.size()}, nullptr,
                                             kelvo::GetProtobufMessageTypeSupport<SmAction>(),
                                             kelvo::GetProtobufMessageTypeSupport<SmOpStatus>()));

    SmAction action;
    action.set_module_name_pattern("arm.*");
    action.set_type(SmAction::Type_ACTIVATE);
    action.set_parameter(long_text);
    SmOpStatus status;
    // The request, response, context and probe are lent to the call and stay in scope until it has
    // completed.
    kelvo::rpc::Context ctx;
    ctx.SetMetaValue("kelvo-serialization_type", serialization_type);
    CallProbe probe;
    Callback cb = probe.MakeCallback();
    rpc.Invoke(kSwitch, ctx.NativeHandle(), &action, &status, cb.Base());
    ASSERT_TRUE(probe.Wait());
    // The count is read after Shutdown, so a second completion arriving up to then would show as
    // 2.
    runtime.Shutdown();
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(probe.Code(), 0u);
    EXPECT_EQ(seen_type, serialization_type);
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(status.message(), long_text);
  }
}

TEST(ProtobufOverLoopback, APublishedMessageReachesASubscriberThatCanParseIt) {
  Runtime runtime;
  const kelvo::CoreRef core(runtime.Core());
  kelvo::channel::PublisherRef publisher = core.GetChannelHandle().GetPublisher("/kelvoe/sm/node_state");
  ASSERT_TRUE(publisher);
  // Without this step the publisher would drop the message with a warning instead of delivering
  // it.
  ASSERT_TRUE(publisher.RegisterPublishType(kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>()));

  SmNodeStateChannel received;
  std::string type_name;
  std::string trace;
  bool parsed = false;
  // The callback runs inside Publish, so the locals it captures by reference are alive and the
  // checks below need no waiting.
  runtime.Channels().Subscribe("/kelvoe/sm/node_state", [&](const ReceivedMessage& m) {
    type_name = std::string(m.type_name);
    trace = std::string(m.MetaValue("kelvo_otp-start_new_trace"));
    parsed = m.Deserialize(kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>(), &received);
  });

  SmNodeStateChannel sent;
  sent.mutable_data()->set_node_name("node-a");
  (*sent.mutable_data()->mutable_module_states())["arm"].set_state(pontix::protocol::SmState_ACTIVE);
  kelvo::channel::Context ctx;
  ctx.SetMetaValue("kelvo_otp-start_new_trace", "True");
  kelvo::channel::Publish(publisher, ctx.NativeHandle(), sent);

  // The name is built from the "pb:" prefix and the full protobuf message name, package included.
  EXPECT_EQ(type_name, "pb:pontix.protocol.SmNodeStateChannel");
  EXPECT_EQ(trace, "True");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(received.data().node_name(), "node-a");
  EXPECT_EQ(received.data().module_states().at("arm").state(), pontix::protocol::SmState_ACTIVE);
}

TEST(ProtobufOverLoopback, TheSchedulerMovesWorkOntoANamedExecutor) {
  // Creates one executor under the name that GetExecutor looks up in the next line.
  Runtime runtime(RuntimeOptions{.executors = {{"sm_switch", ExecutorKind::kSingleThread}}});
  const kelvo::co::KelvoScheduler scheduler(runtime.GetExecutor("sm_switch"));
  // sync_wait blocks the test's thread while the lambda runs where the scheduler puts it. Outside
  // an executor thread Current() is null; the empty string then makes the comparison fail instead
  // of crashing the test.
  const auto name = unifex::sync_wait(unifex::then(unifex::schedule(scheduler), [] {
    return Executor::Current() == nullptr ? std::string() : Executor::Current()->Name();
  }));
  // sync_wait returns an optional that is empty when the work was cancelled, so it is checked
  // before it is read.
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "sm_switch");
}

}  // namespace
}  // namespace kelvo::loopback
