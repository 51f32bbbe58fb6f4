// The generated client proxies, every flavour, against a scripted handle and
// the loopback runtime.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unifex/async_scope.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/then.hpp>

#include "fake_rpc_handle.h"
#include "kelvo/loopback/runtime.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"
#include "support/alloc_counter.h"

namespace {

using kelvo::common::util::KelvoException;
using kelvo::rpc::ContextRef;
using kelvo::rpc::Status;
using kelvoe::test::FakeRpcHandle;
using pontix::protocol::CommonResponse;
using pontix::protocol::SmActionRequest;

// The name has the form "pb:/<service name>/<method>", here with the default service name. It is
// expected twice per call: as the function invoked on the handle and as the "kelvo-function_name"
// meta value.
constexpr const char* kExecuteAction = "pb:/pontix.protocol.SmNodeService/ExecuteAction";

// One ExecuteAction call through each flavour, waiting the flavour's way.
Status Call(pontix::protocol::SmNodeServiceCoProxy& p, ContextRef ctx, const SmActionRequest& req,
            CommonResponse& rsp) {
  // The task is lazy and starts inside sync_wait. The result is an optional that stays empty if
  // the task ends by cancellation, in which case value() throws.
  return unifex::sync_wait(p.ExecuteAction(ctx, req, rsp)).value();
}
// The overloads of Call differ in the proxy type alone, so a typed test can write Call(proxy, ...)
// and get the waiting that suits its flavour.
Status Call(pontix::protocol::SmNodeServiceSyncProxy& p, ContextRef ctx, const SmActionRequest& req,
            CommonResponse& rsp) {
  return p.ExecuteAction(ctx, req, rsp);
}
Status Call(pontix::protocol::SmNodeServiceAsyncProxy& p, ContextRef ctx, const SmActionRequest& req,
            CommonResponse& rsp) {
  // The callback refers to this local promise, which is sound because get() keeps the function
  // from returning until the callback has set it. Nothing else wakes get(), so this overload needs
  // a handle that runs the callback.
  std::promise<Status> done;
  p.ExecuteAction(ctx, req, rsp, [&done](Status s) { done.set_value(s); });
  return done.get_future().get();
}
Status Call(pontix::protocol::SmNodeServiceFutureProxy& p, ContextRef ctx, const SmActionRequest& req,
            CommonResponse& rsp) {
  // Besides waiting, get() rethrows an exception stored in the future.
  return p.ExecuteAction(ctx, req, rsp).get();
}

// The fixture holds no state; it exists to carry the proxy type, which the tests see as TypeParam.
template <class Proxy>
class ProxyFlavourTest : public ::testing::Test {};

using Flavours = ::testing::Types<pontix::protocol::SmNodeServiceCoProxy, pontix::protocol::SmNodeServiceSyncProxy,
                                  pontix::protocol::SmNodeServiceAsyncProxy, pontix::protocol::SmNodeServiceFutureProxy>;
TYPED_TEST_SUITE(ProxyFlavourTest, Flavours);

// A null context makes the proxy supply one of its own. The meta data is compared as a whole map,
// so an additional key would fail the test just as a missing one would.
TYPED_TEST(ProxyFlavourTest, CallWithoutContextSendsAFreshContextNamingOnlyTheFunction) {
  FakeRpcHandle fake;
  TypeParam proxy(fake.Ref());
  SmActionRequest req;
  CommonResponse rsp;

  EXPECT_EQ(Call(proxy, nullptr, req, rsp), Status(0));
  EXPECT_EQ(Call(proxy, nullptr, req, rsp), Status(0));

  ASSERT_EQ(fake.calls.size(), 2u);
  // Request and response are compared by address: the proxy has to hand over the caller's own
  // objects, since the answer is written straight into rsp. The context pointer is merely compared
  // with null, and its meta data was copied during Invoke, so nothing here reads a context after
  // its call.
  for (const auto& call : fake.calls) {
    EXPECT_EQ(call.name, kExecuteAction);
    ASSERT_NE(call.ctx, nullptr);
    EXPECT_EQ(call.req, &req);
    EXPECT_EQ(call.rsp, &rsp);
    EXPECT_EQ(call.meta, (std::map<std::string, std::string>{{"kelvo-function_name", kExecuteAction}}));
  }
}

TYPED_TEST(ProxyFlavourTest, CallWithoutContextStartsFromACopyOfTheDefaultContext) {
  FakeRpcHandle fake;
  TypeParam proxy(fake.Ref());
  // The default context is a member that may be set after construction; the next call without a
  // context picks it up.
  proxy.default_context = std::make_shared<kelvo::rpc::Context>();
  proxy.default_context->SetMetaValue("tenant", "left-arm");
  SmActionRequest req;
  CommonResponse rsp;

  Call(proxy, nullptr, req, rsp);

  ASSERT_EQ(fake.calls.size(), 1u);
  // A different address shows that the call used a copy. Writing the function name into the shared
  // default would leak it into later calls.
  EXPECT_NE(fake.calls[0].ctx, proxy.default_context->NativeHandle());
  EXPECT_EQ(fake.calls[0].meta, (std::map<std::string, std::string>{{"kelvo-function_name", kExecuteAction},
                                                                    {"tenant", "left-arm"}}));
  // The default itself is left as it was, and nothing was inherited.
  EXPECT_EQ(ContextRef(proxy.default_context->NativeHandle()).GetMetaValue("kelvo-function_name"), "");
  // The fake records an entry here when the handle's inherit operation is used. Starting from the
  // default context is a plain copy and must not go through it.
  EXPECT_TRUE(fake.inherited.empty());
}

TYPED_TEST(ProxyFlavourTest, CallWithContextNamesTheFunctionInTheCallersContext) {
  FakeRpcHandle fake;
  TypeParam proxy(fake.Ref());
  kelvo::rpc::Context ctx;
  // The old value has to be replaced, not kept or joined with the new one, while the unrelated
  // trace key set next must survive.
  ctx.SetMetaValue("kelvo-function_name", "stale");
  ctx.SetMetaValue("kelvo_otp-traceparent", "00-abc");
  SmActionRequest req;
  CommonResponse rsp;

  EXPECT_EQ(Call(proxy, ctx.NativeHandle(), req, rsp), Status(0));

  ASSERT_EQ(fake.calls.size(), 1u);
  // The same address means the caller's context is used directly, without a copy.
  EXPECT_EQ(fake.calls[0].ctx, ctx.NativeHandle());
  EXPECT_EQ(fake.calls[0].meta, (std::map<std::string, std::string>{{"kelvo-function_name", kExecuteAction},
                                                                    {"kelvo_otp-traceparent", "00-abc"}}));
  // As a consequence the function name is still in the caller's context after the call, so reusing
  // that context for another call relies on the overwrite tested above.
  EXPECT_EQ(ContextRef(ctx.NativeHandle()).GetMetaValue("kelvo-function_name"), kExecuteAction);
}

// The constructor argument and a later assignment to service_name both decide the invoked name.
// The assignment takes effect although the proxy already exists, so the name is built from the
// member at call time. The slash in "robot.Node/left" is passed on as it is.
TYPED_TEST(ProxyFlavourTest, CallsTheGivenOrReplacedServiceNameNeverTheDefault) {
  FakeRpcHandle fake;
  TypeParam named(fake.Ref(), "robot.Node/left");
  TypeParam replaced(fake.Ref());
  replaced.service_name = "renamed";
  SmActionRequest req;
  CommonResponse rsp;

  Call(named, nullptr, req, rsp);
  Call(replaced, nullptr, req, rsp);

  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].name, "pb:/robot.Node/left/ExecuteAction");
  EXPECT_EQ(fake.calls[1].name, "pb:/renamed/ExecuteAction");
}

TYPED_TEST(ProxyFlavourTest, RuntimeStatusReachesTheCallerUnchanged) {
  FakeRpcHandle fake;
  TypeParam proxy(fake.Ref());
  SmActionRequest req;
  CommonResponse rsp;
  // The values run from 0 to the largest 32-bit one, so a flavour that narrowed a code or reserved
  // one for itself would be caught.
  for (std::uint32_t code : {0u, 1002u, 1003u, 4004u, 0xffffffffu}) {
    fake.inline_code = code;
    EXPECT_EQ(Call(proxy, nullptr, req, rsp), Status(code));
  }
}

TYPED_TEST(ProxyFlavourTest, NullHandleThrowsAndSendsNothing) {
  // The braces matter: with parentheses this line would declare a function instead of a proxy.
  TypeParam proxy{kelvo::rpc::RpcHandleRef()};
  SmActionRequest req;
  CommonResponse rsp;
  // Call covers both the start of the request and the wait for its result, so the flavours may
  // throw at different points and still pass. The message is checked too, which tells the null
  // handle from other failures of the same type.
  try {
    Call(proxy, nullptr, req, rsp);
    FAIL() << "no exception";
  } catch (const KelvoException& e) {
    EXPECT_STREQ(e.what(), "Reference is null.");
  }
}

TEST(ProxyBase, NewContextFromAServedContextLetsTheRuntimeInherit) {
  FakeRpcHandle fake;
  pontix::protocol::SmNodeServiceSyncProxy proxy(fake.Ref());
  kelvo::rpc::Context served;
  // Given a served context, the proxy creates a new one and asks the handle to link the two,
  // served context first. The addresses recorded by the fake prove both the order and that the
  // returned context is the linked one.
  std::shared_ptr<kelvo::rpc::Context> fresh = proxy.NewContextSharedPtr(served.NativeHandle());
  ASSERT_EQ(fake.inherited.size(), 1u);
  EXPECT_EQ(fake.inherited[0].first, served.NativeHandle());
  EXPECT_EQ(fake.inherited[0].second, fresh->NativeHandle());

  pontix::protocol::SmNodeServiceSyncProxy unbound{kelvo::rpc::RpcHandleRef()};
  // Linking needs the handle, so an unbound proxy throws here even though no request is sent.
  EXPECT_THROW(unbound.NewContextSharedPtr(served.NativeHandle()), KelvoException);
}

// ---------------------------------------------------------------- loopback

class NodeSyncService : public pontix::protocol::SmNodeServiceSyncService {
 public:
  // The reply depends on the request: ACTIVATE gives SUCCESS and other types give INVALID. A
  // SUCCESS seen by the caller therefore shows that the request arrived with its content and that
  // the response came back.
  Status ExecuteAction(ContextRef ctx, const SmActionRequest& req, CommonResponse& rsp) override {
    seen_name = std::string(ctx.GetMetaValue("kelvo-function_name"));
    rsp.set_state(req.action().type() == pontix::protocol::SmAction::Type_ACTIVATE
                      ? pontix::protocol::CommonState_SUCCESS
                      : pontix::protocol::CommonState_INVALID);
    return Status(0);
  }
  // Written while a request is served and read by the tests after the call has completed, so it
  // needs no lock of its own.
  std::string seen_name;
};

kelvo::loopback::RuntimeOptions Options(kelvo::loopback::DeliveryMode mode) {
  kelvo::loopback::RuntimeOptions options;
  options.delivery = mode;
  return options;
}

// Runs the flavours against a real service object, where the tests above look at what the proxy
// hands to the fake.
TYPED_TEST(ProxyFlavourTest, ReachesTheServiceThroughTheLoopbackInBothDeliveryModes) {
  for (auto mode : {kelvo::loopback::DeliveryMode::kAsync, kelvo::loopback::DeliveryMode::kSync}) {
    SCOPED_TRACE(mode == kelvo::loopback::DeliveryMode::kSync ? "sync delivery" : "async delivery");
    kelvo::loopback::Runtime runtime(Options(mode));
    kelvo::rpc::RpcHandleRef handle(runtime.Rpc().Record());
    // Declared after the runtime, the service is destroyed before it. That is why the runtime is
    // shut down explicitly at the end of the loop body, while the service still exists.
    NodeSyncService service;
    handle.RegisterService(&service);
    // The client functions are registered before the first call, and a refusal shows up in the
    // returned bool.
    ASSERT_TRUE(pontix::protocol::RegisterSmNodeServiceClientFunc(handle));
    TypeParam proxy(handle);

    SmActionRequest req;
    req.mutable_action()->set_type(pontix::protocol::SmAction::Type_ACTIVATE);
    CommonResponse rsp;
    EXPECT_EQ(Call(proxy, nullptr, req, rsp), Status(0));
    EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
    // The name that the proxy put into the client's context is visible in the context the service
    // gets.
    EXPECT_EQ(service.seen_name, kExecuteAction);

    runtime.Shutdown();
  }
}

// With synchronous delivery the service runs and answers inside the call. The checks below
// therefore look at the results at once, without giving the request time to finish.
TEST(ProxyInlineCompletion, EveryFlavourHasCompletedWhenTheCallReturns) {
  kelvo::loopback::Runtime runtime(Options(kelvo::loopback::DeliveryMode::kSync));
  kelvo::rpc::RpcHandleRef handle(runtime.Rpc().Record());
  NodeSyncService service;
  handle.RegisterService(&service);
  ASSERT_TRUE(pontix::protocol::RegisterSmNodeServiceClientFunc(handle));
  SmActionRequest req;
  req.mutable_action()->set_type(pontix::protocol::SmAction::Type_ACTIVATE);

  {
    pontix::protocol::SmNodeServiceSyncProxy proxy(handle);
    CommonResponse rsp;
    EXPECT_EQ(proxy.ExecuteAction(nullptr, req, rsp), Status(0));
    EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
  }
  {
    pontix::protocol::SmNodeServiceFutureProxy proxy(handle);
    CommonResponse rsp;
    std::future<Status> f = proxy.ExecuteAction(nullptr, req, rsp);
    // A zero timeout merely polls: a completion still to come would give timeout, and a deferred
    // future would give deferred.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(f.get(), Status(0));
    EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
  }
  {
    pontix::protocol::SmNodeServiceAsyncProxy proxy(handle);
    CommonResponse rsp;
    std::optional<Status> got;
    // got starts empty, so the comparison with Status(0) fails both for a wrong code and for a
    // callback that has not run yet.
    proxy.ExecuteAction(nullptr, req, rsp, [&got](Status s) { got = s; });
    EXPECT_EQ(got, Status(0));
    EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
  }
  {
    pontix::protocol::SmNodeServiceCoProxy proxy(handle);
    CommonResponse rsp;
    std::optional<Status> got;
    unifex::async_scope scope;
    scope.spawn(unifex::then(proxy.ExecuteAction(nullptr, req, rsp), [&got](Status s) { got = s; }));
    // spawn starts the task inline, and the runtime delivered inside Invoke.
    EXPECT_EQ(got, Status(0));
    EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
    // The scope must be joined before it is destroyed, even though its one task has already
    // finished.
    unifex::sync_wait(scope.cleanup());
  }
  runtime.Shutdown();
}

// The whole Co call, the generated method included, has finished while the
// runtime is still inside Invoke, also behind a filter that is a coroutine
// of its own.
TEST(CoProxy, InlineCompletionFinishesTheTaskBeforeInvokeReturns) {
  FakeRpcHandle fake;
  // 9 differs from the default of 0, so Status(9) can only have come from the handle.
  fake.inline_code = 9;
  pontix::protocol::SmNodeServiceCoProxy proxy(fake.Ref());
  SmActionRequest req;
  CommonResponse rsp;
  for (bool coroutine_filter : {false, true}) {
    SCOPED_TRACE(coroutine_filter ? "coroutine filter" : "pass-through chain");
    if (coroutine_filter) {
      // The explicit return type makes this lambda a coroutine with its own frame, which adds one
      // more resumption between the handle's callback and the end of the call. The assignment
      // lasts for the remaining iterations, hence the order false, true in the loop.
      proxy.filter_manager.chain = [](ContextRef ctx, const void* q, void* s,
                                      const kelvo::rpc::CoFilterManager::Next& next) -> unifex::task<Status> {
        co_return co_await next(ctx, q, s);
      };
    }
    std::optional<Status> got;
    // The optional keeps two failures apart: empty means the hook did not run, false means it ran
    // before the task had finished.
    std::optional<bool> done_inside_invoke;
    // The fake runs this hook right after the callback returns and before Invoke does. The hook
    // refers to locals of this iteration, so it is set anew each time round.
    fake.after_inline = [&] { done_inside_invoke = got.has_value(); };
    unifex::async_scope scope;
    scope.spawn(unifex::then(proxy.ExecuteAction(nullptr, req, rsp), [&got](Status s) { got = s; }));
    EXPECT_EQ(done_inside_invoke, std::optional<bool>(true));
    EXPECT_EQ(got, Status(9));
    unifex::sync_wait(scope.cleanup());
  }
}

// ---------------------------------------------------------------- failures

TEST(FutureProxy, DroppedCompletionBreaksThePromise) {
  FakeRpcHandle fake;
  // The fake takes the callback over and destroys it without calling it, as a runtime that drops a
  // request would.
  fake.completion = FakeRpcHandle::Completion::kDestroy;
  pontix::protocol::SmNodeServiceFutureProxy proxy(fake.Ref());
  kelvo::rpc::Context ctx;
  SmActionRequest req;
  CommonResponse rsp;
  // With a context the promise sits inline in the callback, without one it
  // shares a heap block with the new context: both must break.
  for (ContextRef given : {ContextRef(nullptr), ContextRef(ctx.NativeHandle())}) {
    // ExecuteAction itself returns normally. The failure shows at get(), because destroying an
    // unfulfilled promise stores broken_promise in its future.
    std::future<Status> f = proxy.ExecuteAction(given, req, rsp);
    try {
      f.get();
      FAIL() << "no exception";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
}

// The Sync flavour has no future to hand out, so the error comes from the call itself. The code
// broken_promise shows that the wait ended because the promise went away with the callback.
TEST(SyncProxy, DroppedCompletionThrowsInsteadOfBlockingForever) {
  FakeRpcHandle fake;
  fake.completion = FakeRpcHandle::Completion::kDestroy;
  pontix::protocol::SmNodeServiceSyncProxy proxy(fake.Ref());
  SmActionRequest req;
  CommonResponse rsp;
  try {
    proxy.ExecuteAction(nullptr, req, rsp);
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(AsyncProxy, ThrowingCallbackStaysOutOfTheRuntimeAndEmptyOneIsSkipped) {
  FakeRpcHandle fake;
  pontix::protocol::SmNodeServiceAsyncProxy proxy(fake.Ref());
  SmActionRequest req;
  CommonResponse rsp;
  int calls = 0;
  // The fake completes inline, so the callback runs within this call. If its exception were let
  // through, it would cross the handle's Invoke and arrive here. The count of 1 shows that the
  // callback did run and was not repeated after throwing.
  EXPECT_NO_THROW(proxy.ExecuteAction(nullptr, req, rsp, [&calls](Status) {
    ++calls;
    throw std::runtime_error("caller's fault");
  }));
  EXPECT_EQ(calls, 1);
  // Calling an empty std::function throws std::bad_function_call, so the completion has to cope
  // with it. The request is still sent, as the total of two calls below shows.
  EXPECT_NO_THROW(proxy.ExecuteAction(nullptr, req, rsp, std::function<void(Status)>()));
  EXPECT_EQ(fake.calls.size(), 2u);
}

TEST(AsyncProxy, NullHandleNeverRunsTheCallback) {
  pontix::protocol::SmNodeServiceAsyncProxy proxy{kelvo::rpc::RpcHandleRef()};
  SmActionRequest req;
  CommonResponse rsp;
  bool called = false;
  // The exception is the sole report of the failure. A caller that also got the callback would
  // handle the same request twice.
  EXPECT_THROW(proxy.ExecuteAction(nullptr, req, rsp, [&called](Status) { called = true; }), KelvoException);
  EXPECT_FALSE(called);
}

TEST(CoProxy, EmptyFilterChainFailsAtTheAwaitAndSendsNothing) {
  FakeRpcHandle fake;
  pontix::protocol::SmNodeServiceCoProxy proxy(fake.Ref());
  // Assigning nullptr empties the chain, and calling it throws std::bad_function_call. The
  // exception is raised within the lazy task and travels through it to whoever awaits it.
  proxy.filter_manager.chain = nullptr;
  SmActionRequest req;
  CommonResponse rsp;
  auto task = proxy.ExecuteAction(nullptr, req, rsp);  // lazy: nothing thrown yet
  EXPECT_THROW(unifex::sync_wait(std::move(task)), std::bad_function_call);
  // The filter chain runs ahead of the handle, so a failure in it leaves the fake without a
  // recorded call.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(CoProxy, FilterSeesTheCallAndItsResultPassesThrough) {
  FakeRpcHandle fake;
  fake.inline_code = 7;
  pontix::protocol::SmNodeServiceCoProxy proxy(fake.Ref());
  std::string seen_name;
  // This filter is no coroutine: it reads the context and returns the task of next as its own.
  // Finding the function name there shows that the name is set before the chain runs, so a filter
  // can rely on it.
  proxy.filter_manager.chain = [&seen_name](ContextRef ctx, const void* req, void* rsp,
                                            const kelvo::rpc::CoFilterManager::Next& next) {
    seen_name = std::string(ctx.GetMetaValue("kelvo-function_name"));
    return next(ctx, req, rsp);
  };
  SmActionRequest req;
  CommonResponse rsp;
  EXPECT_EQ(unifex::sync_wait(proxy.ExecuteAction(nullptr, req, rsp)), Status(7));
  EXPECT_EQ(seen_name, kExecuteAction);
}

TEST(CoProxy, CompletesOnTheThreadThatCompletesTheCall) {
  FakeRpcHandle fake;
  // The fake keeps the callback, which leaves the call pending until CompleteKept runs it on a
  // thread chosen by the test.
  fake.completion = FakeRpcHandle::Completion::kKeep;
  pontix::protocol::SmNodeServiceCoProxy proxy(fake.Ref());
  SmActionRequest req;
  CommonResponse rsp;
  std::atomic<int> completions{0};
  std::thread::id completed_on;
  unifex::async_scope scope;
  // The continuation runs where the task finishes, so it records that thread. Its references to
  // locals stay valid because the scope is joined at the end of the test.
  scope.spawn(unifex::then(proxy.ExecuteAction(nullptr, req, rsp), [&](Status s) {
    EXPECT_EQ(s, Status(0));
    completed_on = std::this_thread::get_id();
    ++completions;
  }));
  // The spawn has started the call and the fake holds its callback, yet nothing has completed so
  // far.
  ASSERT_EQ(fake.kept.size(), 1u);
  EXPECT_EQ(completions.load(), 0);

  std::thread::id runtime_thread;
  std::thread t([&] {
    runtime_thread = std::this_thread::get_id();
    fake.CompleteKept(0);
  });
  // The join orders the writes made on the other thread before the reads below; completed_on and
  // runtime_thread are plain variables and depend on it.
  t.join();
  EXPECT_EQ(completions.load(), 1);
  // The task resumes directly in the callback and does not hop to another thread. Code after the
  // await therefore runs on the runtime's thread and holds it up for as long as it takes.
  EXPECT_EQ(completed_on, runtime_thread);
  unifex::sync_wait(scope.cleanup());
}

// The callbacks of Co calls, Sync calls and Future calls with a context live
// inside the callable record. What remains per call is counted here: the
// function name (one exact reservation), and the flavour's own machinery.
TEST(ProxyAllocations, InlineCallbacksAddNoAllocation) {
  FakeRpcHandle fake;
  // Recording a call would allocate strings and map nodes inside Invoke and spoil the counts.
  fake.record_calls = false;
  kelvo::rpc::Context ctx;
  ctx.SetMetaValue("kelvo-function_name", "");  // the map node exists before counting
  SmActionRequest req;
  CommonResponse rsp;

  pontix::protocol::SmNodeServiceSyncProxy sync(fake.Ref());
  pontix::protocol::SmNodeServiceFutureProxy future(fake.Ref());
  pontix::protocol::SmNodeServiceCoProxy co(fake.Ref());
  // Warm up function-local statics and the context's memory.
  sync.ExecuteAction(ctx.NativeHandle(), req, rsp);
  // Calling get() completes the warm-up call before anything is counted.
  future.ExecuteAction(ctx.NativeHandle(), req, rsp).get();
  unifex::sync_wait(co.ExecuteAction(ctx.NativeHandle(), req, rsp));

  {
    kelvoe::test::AllocCounter counter;
    // The fake completes inline, so the whole call happens on this thread and the count for this
    // thread covers it.
    sync.ExecuteAction(ctx.NativeHandle(), req, rsp);
    // name + the promise's shared state and result slot.
    EXPECT_EQ(counter.ThisThread(), 3u);
  }
  {
    kelvoe::test::AllocCounter counter;
    future.ExecuteAction(ctx.NativeHandle(), req, rsp).get();
    // The same three as for the Sync flavour: the function name, the shared state and the result
    // slot. Moving the future out to the caller adds none.
    EXPECT_EQ(counter.ThisThread(), 3u);
  }
  {
    kelvoe::test::AllocCounter counter;
    // Without a context the callback must also keep the new context alive until completion, which
    // makes it too big to stay inline: 3 + 1 for the context + 1 for the callback = 5.
    future.ExecuteAction(nullptr, req, rsp).get();
    // ... plus the new context and the heap callback holding it.
    EXPECT_EQ(counter.ThisThread(), 5u);
  }
  {
    kelvoe::test::AllocCounter counter;
    unifex::sync_wait(co.ExecuteAction(ctx.NativeHandle(), req, rsp));
    // name + three coroutine frames (method, Invoke, runtime call), which
    // the warm-up left in the thread's frame cache.
    EXPECT_EQ(counter.ThisThread(), unifex::_frame::enabled ? 1u : 4u);
  }
}

}  // namespace
