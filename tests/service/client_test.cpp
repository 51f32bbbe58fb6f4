/*
 * Checks service calls from one module of a loopback host to functions served by another, from the
 * typed client down to the runtime's RPC handle. The fixture registers the served functions. A
 * test then makes a client through a module's context, enters that module so that the thread has a
 * current context, and waits for the reply with Sync or co_await. Entering has to come before the
 * call, because a call on a thread without a context ends the process. The later tests cover
 * refused registration, allocation counts and that process exit.
 */
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <unifex/async_manual_reset_event.hpp>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/executor.h"
#include "kelvo/loopback/runtime.h"
#include "kelvo/loopback/status.h"
#include "kelvo/rpc/context.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/context/op_pub.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/core/context/status.h"
#include "kelvoe/ctx/ctx.h"
#include "kelvoe/host/host.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "service/fixture.h"
#include "support/alloc_counter.h"

namespace kelvoe::service_test {
namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmOpStatus;
using Action = res::Service<SmAction, SmOpStatus>;
using ActionClient = ctx::Client<SmAction, SmOpStatus, void>;

// Adds a single-threaded executor named "worker", so a test can ask whether its code is running
// there.
kelvo::loopback::RuntimeOptions WithWorker() {
  kelvo::loopback::RuntimeOptions options;
  options.executors.push_back({"worker", kelvo::loopback::ExecutorKind::kSingleThread, 1});
  return options;
}

// What a served function saw of the meta values its caller sent.
struct Meta {
  // An empty string in these fields means that the value was not sent.
  std::string serialization;
  std::string start_new_trace;
  std::string trace_parent;
};

// A server module and a caller module of one host.
class Calling : public ::testing::Test {
 protected:
  Calling() : host(WithWorker()), server(host.AddModule("server")), caller(host.AddModule("caller")) {
    // Makes server the current module of this thread while its functions are registered.
    auto scope = server.Enter();
    Action echo = server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/echo");
    ctx::init::ServeInline(echo, [](SmAction const& in, SmOpStatus& out) {
      out.set_has_value(true);
      out.set_message(in.parameter());
    });
    Action meta = server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/meta");
    ctx::init::ServeInline(meta, [this](SmAction const&, SmOpStatus&) {
      // The served context belongs to the request being handled on this thread, so it is read
      // inside the handler and its values are copied into seen.
      auto const& served = *core::details::g_thread_ctx.served_ctx;
      seen.serialization = served.GetMetaValue("kelvo-serialization_type");
      seen.start_new_trace = served.GetMetaValue("kelvo_otp-start_new_trace");
      seen.trace_parent = served.GetMetaValue("kelvo_otp-traceparent");
    });
    Action gated = server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/gated");
    ctx::init::ServeInline(gated, [this](SmAction const&, SmOpStatus&) -> co::Task<void> {
      // Suspends the handler without blocking a thread, which lets a test decide when the reply is
      // sent.
      co_await gate.async_wait();
    });
    (void)server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/unserved");
  }

  // The client belongs to the context of the module passed in, so the caller has to enter that
  // same module before using it.
  ActionClient MakeClient(host::Module& module, std::string const& name) {
    return module.Context()->cli().InitFunc<SmAction, SmOpStatus>(name);
  }

  // Declared first because the constructor obtains both module references from it.
  host::Host host;
  host::Module& server;
  host::Module& caller;
  Meta seen;  // written by the /meta handler before its call completes
  unifex::async_manual_reset_event gate;  // holds every /gated request until set
};

// "/unserved" was registered without a function to run and "/missing" was not registered at all,
// so the two fail with different statuses.
TEST_F(Calling, ClientYieldsTheResponseOnlyForStatusZero) {
  struct Case {
    std::string function;
    std::uint32_t status;
  };
  for (Case const& c : {Case{"/echo", 0u}, Case{"/unserved", core::status::kNotServed},
                        Case{"/missing", kelvo::loopback::status::kUnknownFunction}}) {
    ActionClient client = MakeClient(caller, c.function);
    auto scope = caller.Enter();
    SmAction req;
    req.set_parameter("hello");
    SmOpStatus rsp;
    // Shows the two ways to call. ctx::Call fills a response of the caller's and returns the
    // status, while calling the client returns an optional that is empty for a nonzero status and
    // drops the code.
    EXPECT_EQ(ctx::Call(client, req, rsp).Sync().Code(), c.status) << c.function;
    std::optional<SmOpStatus> reply = client(req).Sync();
    ASSERT_EQ(reply.has_value(), c.status == 0) << c.function;
    if (reply) {
      EXPECT_EQ(reply->message(), "hello");
    }
  }
}

TEST_F(Calling, TraceValuesFollowTheTraceSwitchAndTheServedRequest) {
  // The option turns tracing on for this module, while caller keeps the default.
  auto& traced = host.AddModule("traced", host::ModuleOptions{true});
  ActionClient untraced_client = MakeClient(caller, "/meta");
  ActionClient traced_client = MakeClient(traced, "/meta");
  {
    auto scope = caller.Enter();
    ASSERT_TRUE(untraced_client(SmAction()).Sync());
    EXPECT_EQ(seen.serialization, "pb");
    EXPECT_EQ(seen.start_new_trace, "");
  }
  {
    auto scope = traced.Enter();
    ASSERT_TRUE(traced_client(SmAction()).Sync());
    EXPECT_EQ(seen.start_new_trace, "True");
  }

  // The traced module relays a request it serves; its nested call inherits
  // the request's trace parent when there is one.
  {
    auto scope = traced.Enter();
    Action relay = traced.Context()->srv().InitFunc<SmAction, SmOpStatus>("/relay");
    // The nested call goes to /meta, so seen records what the relay sent on and not what the relay
    // itself received.
    ctx::init::ServeInline(relay, [&traced_client](SmAction const& in, SmOpStatus& out) -> co::Task<void> {
      if (auto reply = co_await traced_client(in)) out = *reply;
    });
  }
  struct Case {
    std::string trace_parent;
    std::string start_new_trace;
  };
  // A request with a trace parent passes it on and starts no new trace. A request without one
  // makes the nested call ask for a new trace with "True".
  for (Case const& c : {Case{"00-abc-01", ""}, Case{"", "True"}}) {
    kelvo::rpc::Context ctx;
    // Skipped for the empty case, so that the key is absent and not present with an empty value.
    if (!c.trace_parent.empty()) ctx.SetMetaValue("kelvo_otp-traceparent", c.trace_parent);
    SmOpStatus rsp;
    ASSERT_EQ(RawInvoke(host.Runtime(), "pb:/relay", SmAction(), rsp, &ctx), 0u);
    EXPECT_EQ(seen.trace_parent, c.trace_parent);
    EXPECT_EQ(seen.start_new_trace, c.start_new_trace) << c.trace_parent;
  }
}

// A call fills in "pb" only when the context does not name a serialization type. DoCall takes the
// context from outside, which lets the test set the value beforehand.
TEST_F(Calling, SerializationTypeAlreadyInTheContextIsKept) {
  ActionClient client = MakeClient(caller, "/echo");
  auto scope = caller.Enter();
  kelvo::rpc::Context ctx;
  ctx.SetMetaValue("kelvo-serialization_type", "json");
  SmAction req;
  req.set_parameter("as json");
  SmOpStatus rsp;
  auto status = core::Context::OpCli::DoCall(*caller.Context(), std::source_location::current(), client,
                                             ctx.NativeHandle(), req, rsp)
                    .Sync();
  EXPECT_EQ(status.Code(), 0u);
  EXPECT_EQ(rsp.message(), "as json");
  EXPECT_EQ(kelvo::rpc::ContextRef(ctx.NativeHandle()).GetMetaValue("kelvo-serialization_type"), "json");

  // The first call showed that the caller's context was left alone. This one goes to /meta, to see
  // the value from the serving side.
  ActionClient meta = MakeClient(caller, "/meta");
  ctx.SetMetaValue("kelvo-serialization_type", "json");
  (void)core::Context::OpCli::DoCall(*caller.Context(), std::source_location::current(), meta, ctx.NativeHandle(),
                                     req, rsp)
      .Sync();
  EXPECT_EQ(seen.serialization, "json");
}

TEST_F(Calling, TaskOnAnExecutorContinuesThereAndAnInlineOneOnTheCompletionThread) {
  ActionClient client = MakeClient(caller, "/echo");
  auto* worker = host.Runtime().FindExecutor("worker");

  std::promise<bool> on_worker;
  // The coroutine reads its captures through the lambda object, so the lambda is a named local
  // that lives until the promise has been fulfilled.
  auto worker_task = [&]() -> co::Task<void> {
    (void)co_await client(SmAction());
    on_worker.set_value(worker->IsCurrent());
  };
  // Spawning from inside the worker makes it the executor on which the task starts, and so the one
  // it has to return to after the co_await.
  caller.Execute("worker", [&] { caller.Context()->scope.spawn(worker_task()); });
  EXPECT_TRUE(on_worker.get_future().get());

  // The reply must come after the caller has suspended: spawning runs the
  // task up to its suspension, and only then is the server let go.
  auto scope = caller.Enter();
  ActionClient gated = MakeClient(caller, "/gated");
  auto const test_thread = std::this_thread::get_id();
  std::promise<std::thread::id> resumed_on;
  auto inline_task = [&]() -> co::Task<void> {
    (void)co_await gated(SmAction());
    resumed_on.set_value(std::this_thread::get_id());
  };
  caller.Context()->scope.spawn(inline_task());
  gate.set();
  // Started on a plain thread, the task has no executor to go back to and continues where the
  // completion arrives.
  EXPECT_NE(resumed_on.get_future().get(), test_thread);
}

TEST_F(Calling, HandleThatIsNotThisContextsIsThrownToTheAwaitingTask) {
  auto scope = caller.Enter();
  // A default-constructed client has no name and the context id -1, which is where the message
  // gets its [] and [-1].
  ActionClient unset;
  SmOpStatus rsp;
  try {
    (void)ctx::Call(unset, SmAction(), rsp).Sync();
    ADD_FAILURE() << "unset handle was accepted";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_EQ(std::string(e.what()), "Wrong use of res::Service [], current context is [" +
                                         std::to_string(caller.Context()->id) + "], but yours is [-1].");
  }
}

TEST(ClientRegistration, RefusedRegistrationRaisesAndAppendsNothing) {
  kelvo::loopback::Runtime runtime;
  CapturingCore capturing(runtime.GetLogger());
  auto context = capturing.MakeContext();
  // Set after the context exists, so that it is the client registration below that meets the
  // refusal.
  capturing.refuse = true;
  try {
    (void)context->cli().InitFunc<SmAction, SmOpStatus>("peer");
    ADD_FAILURE() << "refused registration did not raise";
  } catch (kelvo::common::util::KelvoException const& e) {
    // The name was given without a slash and gets one: "peer" is registered as "pb:/peer", just as
    // "/relay" is reached as "pb:/relay".
    EXPECT_STREQ(e.what(), "Failed to register client func [pb:/peer].");
  }
  // A failed registration must leave no entry behind in the context.
  EXPECT_TRUE(context->service_contexts.empty());
}

// Synchronous delivery runs a whole call on the calling thread, so its
// allocations can be counted there.
kelvo::loopback::RuntimeOptions SyncDelivery() {
  kelvo::loopback::RuntimeOptions options;
  options.delivery = kelvo::loopback::DeliveryMode::kSync;
  options.default_timeout = std::chrono::milliseconds(0);
  return options;
}

// Takes a started task's value; with synchronous delivery it arrives inside
// start().
struct ValueReceiver {
  // Two levels, because two things can be missing. The outer optional is set once a value has
  // arrived, and the inner one is empty when the call ended with a nonzero status.
  std::optional<std::optional<SmOpStatus>>* out;
  void set_value(std::optional<SmOpStatus> v) && noexcept { out->emplace(std::move(v)); }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
};

// In steady state the framework's frames and spawn records come from the
// threads' frame caches: a client call to a served function allocates no
// more than the same runtime calling a bare service function that fills the
// response itself, with a context and callback of the caller's own.
TEST(CallAllocations, SteadyRoundTripAllocatesNoMoreThanTheBareServiceFunction) {
  if constexpr (!unifex::_frame::enabled) GTEST_SKIP() << "the frame cache is off in sanitizer builds";
  host::Host host(SyncDelivery());
  host::Module& server = host.AddModule("server");
  host::Module& caller = host.AddModule("caller");
  // Both sides fill the response with this same code, so its cost cancels out in the comparison.
  auto fill = [](SmAction const& in, SmOpStatus& out) {
    out.set_has_value(true);
    out.set_code(static_cast<std::int32_t>(in.type()));
  };
  {
    auto scope = server.Enter();
    ctx::init::ServeInline(server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/served"), fill);
  }
  ActionClient client = caller.Context()->cli().InitFunc<SmAction, SmOpStatus>("/served");

  auto const* rpc = kelvo::CoreRef(host.Runtime().Core()).GetRpcHandle().NativeHandle();
  ServiceFunc bare([fill](const kelvo_rpc_context_base_t*, const void* req, void* rsp,
                          kelvo_function_base_t* callback) noexcept {
    // The casts have to name the same types whose type supports are registered below. done(0) then
    // completes the call with status 0.
    fill(*static_cast<SmAction const*>(req), *static_cast<SmOpStatus*>(rsp));
    StatusCB done(callback);
    done(0);
  });
  constexpr std::string_view kBare = "pb:/bare";
  ASSERT_TRUE(rpc->register_service_func(rpc->impl, kelvo_string_view_t{kBare.data(), kBare.size()}, nullptr,
                                         kelvo::GetProtobufMessageTypeSupport<SmAction>(),
                                         kelvo::GetProtobufMessageTypeSupport<SmOpStatus>(), bare.Base()));
  SmAction action;
  action.set_type(SmAction::Type_ACTIVATE);
  action.set_next_state("ACTIVE");

  // Creates its context, response and callback anew for each call, so their allocations are part
  // of the baseline.
  auto bare_call = [&] {
    kelvo::rpc::Context rpc_ctx;
    rpc_ctx.SetMetaValue("kelvo-serialization_type", "pb");
    SmOpStatus rsp;
    // Starts at a nonzero value, so a callback that did not run cannot be mistaken for status 0.
    std::uint32_t code = ~0u;
    StatusCB done([&code](std::uint32_t c) noexcept { code = c; });
    rpc->invoke(rpc->impl, kelvo_string_view_t{kBare.data(), kBare.size()}, rpc_ctx.NativeHandle(), &action, &rsp,
                done.Base());
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(rsp.has_value());
  };
  auto scope = caller.Enter();
  auto framework_call = [&] {
    std::optional<std::optional<SmOpStatus>> result;
    // Connects and starts by hand instead of using Sync, so nothing needed for waiting is counted.
    // With synchronous delivery the result is already there when start returns.
    auto op = unifex::connect(client(action), ValueReceiver{&result});
    unifex::start(op);
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->has_value());
  };
  // Warm-up rounds fill the frame caches and let things built on first use come into being, so the
  // measured calls see the steady state.
  for (int i = 0; i < 3; ++i) {
    bare_call();
    framework_call();
  }
  kelvoe::test::AllocCounter bare_count;
  bare_call();
  // Read before the framework call, because this counter would go on counting allocations on the
  // same thread.
  std::uint64_t const bare_allocs = bare_count.ThisThread();
  kelvoe::test::AllocCounter framework_count;
  framework_call();
  EXPECT_LE(framework_count.ThisThread(), bare_allocs);
}

TEST(CallDeathTest, ThreadWithoutContextStopsAtTheCall) {
  // Runs the child by starting the test program anew instead of only forking, which matters when
  // other threads may exist in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ActionClient client;
  SmAction req;
  SmOpStatus rsp;
  // There is no Sync here: the process has to stop when the call is made, before anything waits
  // for it.
  EXPECT_DEATH((void)ctx::Call(client, req, rsp), "Broken context !");
}

}  // namespace
}  // namespace kelvoe::service_test
