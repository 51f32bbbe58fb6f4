/*
 * Checks how a module context serves typed requests, from registering a function to the code that
 * answers each request. The DirectServer tests call the registered callable themselves and look at
 * how often, with which code and on which thread it completes, while the HostServer tests go
 * through a loopback host. InitFunc registers a name and returns a service, and a handler is
 * attached to that service afterwards, so a request may arrive between the two steps.
 */
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/runtime.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/core/context/status.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sync/mutex.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "service/fixture.h"

namespace kelvoe::service_test {
namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmOpStatus;
using Action = res::Service<SmAction, SmOpStatus>;

// A module context on a runtime whose registered callables the test calls
// itself, so completions can be counted and timed exactly.
class DirectServer : public ::testing::Test {
 protected:
  DirectServer() : core(runtime.GetLogger()), context(core.MakeContext()) {}

  // Looks the callable up by service.name, which is the registered form such as pb:/f, not the /f
  // given to InitFunc. Registration must have succeeded before this is called.
  ServiceFunc& Func(Action const& service) {
    ServiceFunc* func = core.Registered(service.name);
    EXPECT_NE(func, nullptr) << service.name;
    return *func;
  }

  // Serves `handler` inline on `service` from a thread of this module.
  template <typename F>
  void Serve(Action const& service, F handler) {
    // The empty executor is what makes the handler run inline, on whichever thread delivers or
    // resumes it.
    context->srv().DoServe(service, std::move(handler), res::Executor{});
  }

  // Declaration order matters: core takes the logger of runtime and context is made by core, so
  // each is built after what it depends on and destroyed before it.
  kelvo::loopback::Runtime runtime;
  CapturingCore core;
  std::shared_ptr<core::Context> context;
  kelvo::rpc::Context rpc_ctx;
  SmAction req;
  SmOpStatus rsp;
};

TEST_F(DirectServer, UnservedFunctionAnswers1002OnceThenAServedHandlerTakesOver) {
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  Completion first;
  Deliver(Func(service), rpc_ctx, req, rsp, first);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.code, core::status::kNotServed);

  Serve(service, [](SmAction const&, SmOpStatus& out) { out.set_code(7); });
  Completion second;
  Deliver(Func(service), rpc_ctx, req, rsp, second);
  EXPECT_EQ(second.count, 1);
  // Code 0 reports that the call went through; the 7 below is the handler's own code inside the
  // reply.
  EXPECT_EQ(second.code, 0u);
  EXPECT_EQ(rsp.code(), 7);
}

TEST_F(DirectServer, VanishedContextAnswers1003BeforeReturningAndRunsNoHandler) {
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  bool ran = false;
  Serve(service, [&ran](SmAction const&, SmOpStatus&) { ran = true; });
  ServiceFunc& func = Func(service);
  // Drops the fixture's pointer, which must be the last owner: if the service or the callable kept
  // the context alive, the request would still run the handler.
  context.reset();

  Completion done;
  Deliver(func, rpc_ctx, req, rsp, done);
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.code, core::status::kContextGone);
  EXPECT_FALSE(ran);
}

TEST_F(DirectServer, ContextThatHasEndedAnswers1003InsteadOfDroppingTheRequest) {
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  bool ran = false;
  Serve(service, [&ran](SmAction const&, SmOpStatus&) { ran = true; });
  // Unlike after a reset of the pointer, the object is still alive here and only its ended state
  // can turn the request away.
  context->End();

  Completion done;
  Deliver(Func(service), rpc_ctx, req, rsp, done);
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.code, core::status::kContextGone);
  EXPECT_FALSE(ran);
}

TEST_F(DirectServer, HandlerThatDoesNotSuspendAnswersInsideTheCallWithTheServedContext) {
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  std::shared_ptr<core::Context> seen_ctx;
  // Starts as true so that the false expected below can only come from the handler having run and
  // looked.
  bool seen_executor = true;
  const kelvo_rpc_context_base_t* seen_request = nullptr;
  Serve(service, [&](SmAction const& in, SmOpStatus& out) {
    auto const& tc = core::details::g_thread_ctx;
    seen_ctx = tc.ctx.lock();
    seen_executor = tc.exe.IsSet();
    seen_request = tc.served_ctx ? tc.served_ctx->NativeHandle() : nullptr;
    out.set_message(in.parameter());
  });
  req.set_parameter("p");
  Completion done;
  Deliver(Func(service), rpc_ctx, req, rsp, done);
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.code, 0u);
  EXPECT_EQ(done.thread, std::this_thread::get_id());
  EXPECT_EQ(rsp.message(), "p");
  EXPECT_EQ(seen_ctx, context);
  EXPECT_FALSE(seen_executor);
  EXPECT_EQ(seen_request, rpc_ctx.NativeHandle());
}

// The delivering thread works for another module, on an executor, serving
// another request: the inline handler still sees only its own request and no
// executor, and the thread has its context back once the request is answered.
TEST_F(DirectServer, InlineHandlerSeesNoneOfTheDeliveringThreadsContextWhichComesBackAfterwards) {
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  std::shared_ptr<core::Context> seen_ctx;
  res::Executor seen_exe;
  const kelvo_rpc_context_base_t* seen_request = nullptr;
  Serve(service, [&](SmAction const&, SmOpStatus&) {
    auto const& tc = core::details::g_thread_ctx;
    seen_ctx = tc.ctx.lock();
    seen_exe = tc.exe;
    seen_request = tc.served_ctx ? tc.served_ctx->NativeHandle() : nullptr;
  });
  std::shared_ptr<core::Context> other = core.MakeContext();
  kelvo::rpc::Context other_request;
  // Delivery is inline on this thread, so this is the same object that the handler reads. Each
  // field gets a recognizable value, such as worker and 3, to catch one that is not put back.
  auto& tc = core::details::g_thread_ctx;
  tc.ctx = other;
  tc.exe.name = "worker";
  tc.exe.index = 3;
  tc.exe.context_id = other->id;
  tc.served_ctx = kelvo::rpc::ContextRef(other_request.NativeHandle());

  Completion done;
  Deliver(Func(service), rpc_ctx, req, rsp, done);
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(seen_ctx, context);
  EXPECT_FALSE(seen_exe.IsSet());
  EXPECT_EQ(seen_exe.name, "");
  EXPECT_EQ(seen_request, rpc_ctx.NativeHandle());

  EXPECT_EQ(tc.ctx.lock(), other);
  EXPECT_EQ(tc.exe.name, "worker");
  EXPECT_EQ(tc.exe.index, 3u);
  EXPECT_EQ(tc.exe.context_id, other->id);
  ASSERT_TRUE(tc.served_ctx.has_value());
  EXPECT_EQ(tc.served_ctx->NativeHandle(), other_request.NativeHandle());
  // served_ctx refers to other_request, a local of this test, so the thread's context is cleared
  // before that object goes away and another test runs on the thread.
  tc = core::details::ThreadContext{};
}

TEST_F(DirectServer, HandlerWaitingForAMutexAnswersLaterOnTheUnlockingThread) {
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  sync::v2::Mutex mutex;
  // A handler that returns a task may suspend; the request is answered only when the coroutine
  // ends, not when it first waits.
  Serve(service, [&mutex](SmAction const&, SmOpStatus& out) -> co::Task<void> {
    auto lock = co_await mutex.ScopedLock();
    out.set_code(5);
  });
  ASSERT_TRUE(mutex.TryLock());

  Completion done;
  // The join makes sure that the delivering thread has ended before the answer is due, so the
  // answer cannot depend on it. A count of 0 then shows that Deliver returned with the request
  // still open.
  std::thread([&] { Deliver(Func(service), rpc_ctx, req, rsp, done); }).join();
  EXPECT_EQ(done.count, 0);

  // Unlock resumes the waiting handler inside the call, so the completion can be checked straight
  // afterwards without waiting.
  mutex.Unlock();
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.code, 0u);
  EXPECT_EQ(done.thread, std::this_thread::get_id());
  EXPECT_EQ(rsp.code(), 5);
  ASSERT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST_F(DirectServer, ExceptionLeavingTheHandlerAnswersHandlerFailedAndIsLogged) {
  LogCapture log(runtime.GetLogger());
  sync::v2::Mutex mutex;
  Action plain = context->srv().InitFunc<SmAction, SmOpStatus>("/plain");
  Action suspending = context->srv().InitFunc<SmAction, SmOpStatus>("/suspending");
  Serve(plain, [](SmAction const&, SmOpStatus&) { throw std::runtime_error("boom"); });
  // This handler throws after it has been resumed, when Deliver has already returned. The
  // exception has to end up in the answer and the log, not in the Unlock call that resumed it.
  Serve(suspending, [&mutex](SmAction const&, SmOpStatus&) -> co::Task<void> {
    auto lock = co_await mutex.ScopedLock();
    throw std::runtime_error("late boom");
  });

  Completion first;
  Deliver(Func(plain), rpc_ctx, req, rsp, first);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.code, core::status::kHandlerFailed);
  EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_ERROR, "Serving [pb:/plain] failed: boom"), 1);

  ASSERT_TRUE(mutex.TryLock());
  Completion second;
  Deliver(Func(suspending), rpc_ctx, req, rsp, second);
  EXPECT_EQ(second.count, 0);
  mutex.Unlock();
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(second.code, core::status::kHandlerFailed);
  EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_ERROR, "Serving [pb:/suspending] failed: late boom"), 1);
  // The lock of the failed handler was released on the way out.
  ASSERT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST_F(DirectServer, InitPreparesRecordsWithoutTheRuntimeAndDispatchReachesThem) {
  auto const registrations = core.registrations;
  // Init takes the name as it is, prefix included, and the same name may be used twice: each call
  // makes its own record with the next index.
  Action a = context->srv().Init<SmAction, SmOpStatus>("pb:/svc/M");
  Action b = context->srv().Init<SmAction, SmOpStatus>("pb:/svc/M");
  EXPECT_EQ(core.registrations, registrations);
  EXPECT_EQ(a.name, "pb:/svc/M");
  EXPECT_EQ(b.index, a.index + 1);
  EXPECT_EQ(a.context_id, context->id);

  auto dispatch = [&](Action const& service) {
    return unifex::sync_wait(context->srv().Dispatch(service, rpc_ctx.NativeHandle(), req, rsp))->Code();
  };
  EXPECT_EQ(dispatch(a), core::status::kNotServed);
  Serve(a, [](SmAction const&, SmOpStatus& out) { out.set_has_value(true); });
  EXPECT_EQ(dispatch(a), 0u);
  EXPECT_TRUE(rsp.has_value());

  auto other = core.MakeContext();
  // The service carries the id of the context that made it, and a different context refuses it by
  // throwing instead of using the index on its own records.
  EXPECT_THROW((void)unifex::sync_wait(other->srv().Dispatch(a, rpc_ctx.NativeHandle(), req, rsp)),
               kelvo::common::util::KelvoException);
}

TEST_F(DirectServer, RequestDeliveredDuringRegistrationFindsTheInvoker) {
  Completion done;
  // Runs inside InitFunc, before it returns the service. The invoker must therefore be in place
  // before the name is registered, or this request would find nothing to answer it.
  core.on_register = [&](std::string const& name) { Deliver(*core.Registered(name), rpc_ctx, req, rsp, done); };
  (void)context->srv().InitFunc<SmAction, SmOpStatus>("/early");
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.code, core::status::kNotServed);
}

TEST_F(DirectServer, CallableKeptByAddressStaysValidWhileRecordsAreAdded) {
  core.keep_address = true;
  Action first = context->srv().InitFunc<SmAction, SmOpStatus>("/first");
  Serve(first, [](SmAction const&, SmOpStatus& out) { out.set_code(11); });
  // Enough records for the vector to move the first one several times.
  for (int i = 0; i < 64; ++i) (void)context->srv().InitFunc<SmAction, SmOpStatus>("/more" + std::to_string(i));

  Completion done;
  // The address dates from the first registration, so getting 11 through it shows that growing the
  // vector neither moved nor replaced the callable.
  DeliverTo(core.Kept("pb:/first"), rpc_ctx, req, rsp, done);
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.code, 0u);
  EXPECT_EQ(rsp.code(), 11);
}

TEST_F(DirectServer, RefusedRegistrationRaisesAndKeepsTheRecord) {
  LogCapture log(runtime.GetLogger());
  core.refuse = true;
  auto const before = context->service_contexts.size();
  try {
    (void)context->srv().InitFunc<SmAction, SmOpStatus>("f");
    ADD_FAILURE() << "refused registration did not raise";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_STREQ(e.what(), "Failed to register server func [pb:/f].");
  }
  EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_ERROR, "Failed to register server func [pb:/f]."), 1);
  // The record stays although the registration failed, but without an invoker. The size is
  // asserted because back() needs at least one element.
  ASSERT_EQ(context->service_contexts.size(), before + 1);
  EXPECT_EQ(context->service_contexts.back().func_name, "pb:/f");
  EXPECT_FALSE(context->service_contexts.back().invoker.has_value());
}

// On the stand-in runtime with real serialization: modules of one host play
// separate processes.
class HostServer : public ::testing::Test {
 protected:
  static kelvo::loopback::RuntimeOptions Options() {
    kelvo::loopback::RuntimeOptions options;
    options.delivery = kelvo::loopback::DeliveryMode::kSync;
    return options;
  }

  HostServer() : host(Options()), server(host.AddModule("server")), other(host.AddModule("other")) {}

  host::Host host;
  host::Module& server;
  host::Module& other;
};

TEST_F(HostServer, NamesAreWrappedTheSameWithAndWithoutTheLeadingSlash) {
  auto scope = server.Enter();
  struct Case {
    std::string given;
    std::string registered;
  };
  // Both forms end up with exactly one slash after the prefix: /with/slash becomes pb:/with/slash
  // and without/slash becomes pb:/without/slash.
  for (Case const& c : {Case{"/with/slash", "pb:/with/slash"}, Case{"without/slash", "pb:/without/slash"}}) {
    Action service = server.Context()->srv().InitFunc<SmAction, SmOpStatus>(c.given);
    EXPECT_EQ(service.name, c.registered);
    EXPECT_TRUE(host.Runtime().Rpc().HasService(c.registered)) << c.given;
  }
}

TEST_F(HostServer, SecondModuleRegisteringTheSameNameIsRefused) {
  (void)server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/shared");
  auto const before = other.Context()->service_contexts.size();
  // The first module used /shared and this one uses shared; both are wrapped to pb:/shared, so
  // they collide in the runtime they share.
  try {
    (void)other.Context()->srv().InitFunc<SmAction, SmOpStatus>("shared");
    ADD_FAILURE() << "duplicate registration did not raise";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_STREQ(e.what(), "Failed to register server func [pb:/shared].");
  }
  EXPECT_EQ(other.Context()->service_contexts.size(), before + 1);
}

TEST_F(HostServer, ServedRequestTravelsSerializedThroughTheRuntime) {
  auto scope = server.Enter();
  Action service = server.Context()->srv().InitFunc<SmAction, SmOpStatus>("/echo");
  ctx::init::ServeInline(service, [](SmAction const& in, SmOpStatus& out) {
    out.set_has_value(true);
    // Joins two request fields, ACTIVE and x into ACTIVE/x, so the reply shows that both survived
    // the trip.
    out.set_message(in.next_state() + "/" + in.parameter());
  });
  SmAction req;
  req.set_next_state("ACTIVE");
  req.set_parameter("x");
  SmOpStatus rsp;
  // Delivery is synchronous: the answer arrives inside the call.
  EXPECT_EQ(RawInvoke(host.Runtime(), "pb:/echo", req, rsp), 0u);
  EXPECT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp.message(), "ACTIVE/x");
}

}  // namespace
}  // namespace kelvoe::service_test
