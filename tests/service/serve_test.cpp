/*
 * Checks how handlers are attached to registered services and what a request gets back, inline or
 * on an executor. The Serving fixture registers services on a host module, serves them with
 * DoServe, then sends raw requests through the loopback runtime, judging by status code, response
 * and log lines. Cases a real host cannot easily produce, such as a vanished context or an
 * executor that refuses work, use a capturing core and call the handler directly. A service must
 * be registered before it is served, and a request in between is answered as not served.
 */
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/executor.h"
#include "kelvo/loopback/runtime.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/core/context/status.h"
#include "kelvoe/ctx/ctx.h"
#include "kelvoe/host/host.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "service/fixture.h"

namespace kelvoe::service_test {
namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmOpStatus;
using Action = res::Service<SmAction, SmOpStatus>;
using Handler = core::details::ServerHandler<SmAction, SmOpStatus>;

// The response code 1 is the mark that this handler ran, since a fresh response would not carry
// it.
void Fill(SmAction const&, SmOpStatus& out) { out.set_code(1); }

class Serving : public ::testing::Test {
 protected:
  // Static because the constructor calls it to build host, before any member exists.
  static kelvo::loopback::RuntimeOptions Options() {
    kelvo::loopback::RuntimeOptions options;
    options.executors.push_back({"worker", kelvo::loopback::ExecutorKind::kSingleThread, 1});
    return options;
  }

  Serving() : host(Options()), log(host.Runtime().GetLogger()), server(host.AddModule("server")) {}

  // The handle's name gains a "pb:" prefix: registering "/twice" yields "pb:/twice", which is the
  // name requests and log lines use.
  Action Register(std::string const& name) { return server.Context()->srv().InitFunc<SmAction, SmOpStatus>(name); }

  // Looking up an executor by name needs a current context, so the server is entered just for the
  // lookup. The returned handle is used after that scope has closed.
  ctx::Executor Worker() {
    auto scope = server.Enter();
    return ctx::init::Executor("worker");
  }

  // Blocks until the request completes and returns its status, where 0 means success; the
  // handler's own result is in rsp.
  std::uint32_t Request(std::string const& name, SmOpStatus& rsp) {
    return RawInvoke(host.Runtime(), name, SmAction(), rsp);
  }

  // The capture is declared after the host so that it is destroyed first and can still detach from
  // the host's logger.
  host::Host host;
  LogCapture log;
  host::Module& server;
};

TEST_F(Serving, SuccessLineNamesTheMode) {
  // An executor handle counts only when both index and context id are set. With one of them
  // missing the name is ignored and the service is served inline.
  res::Executor half_index;
  half_index.name = "worker";
  half_index.index = 0;
  res::Executor half_id;
  half_id.name = "worker";
  half_id.context_id = server.Context()->id;
  struct Case {
    std::string function;
    res::Executor executor;
    std::string line;
  };
  Case const cases[] = {
      {"/none", res::Executor{}, "Serve [pb:/none] inline succeeded."},
      {"/index_only", half_index, "Serve [pb:/index_only] inline succeeded."},
      {"/id_only", half_id, "Serve [pb:/id_only] inline succeeded."},
      {"/worker", Worker(), "Serve [pb:/worker] on executor [worker] succeeded."},
  };
  for (Case const& c : cases) {
    Action service = Register(c.function);
    server.Context()->srv().DoServe(service, Fill, c.executor);
    EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_INFO, c.line), 1) << c.function;
    // The log line alone would not prove that serving works, so each mode also answers a real
    // request.
    SmOpStatus rsp;
    EXPECT_EQ(Request(service.name, rsp), 0u) << c.function;
    EXPECT_EQ(rsp.code(), 1) << c.function;
  }
}

TEST_F(Serving, ServingTwiceRaisesAndTheFirstHandlerStays) {
  Action service = Register("/twice");
  auto scope = server.Enter();
  ctx::init::ServeInline(service, Fill);
  try {
    // The second handler would answer 2, so the 1 read below shows that the first one was kept.
    // The message names the mode of the failed attempt, not that of the inline one already in
    // place.
    server.Context()->srv().DoServe(service, [](SmAction const&, SmOpStatus& out) { out.set_code(2); }, Worker());
    ADD_FAILURE() << "second serve did not raise";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_STREQ(e.what(),
                 "Serve [pb:/twice] on executor [worker] failed. You CANNOT serve twice on the same res::Service !");
  }
  SmOpStatus rsp;
  EXPECT_EQ(Request("pb:/twice", rsp), 0u);
  EXPECT_EQ(rsp.code(), 1);
}

TEST_F(Serving, HandleOfAnotherContextIsRefusedAndNothingIsStored) {
  Action service = Register("/mine");
  auto& other = host.AddModule("other");
  try {
    other.Context()->srv().DoServe(service, Fill, res::Executor{});
    ADD_FAILURE() << "foreign handle was accepted";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_EQ(std::string(e.what()), "Wrong use of res::Service [pb:/mine], current context is [" +
                                         std::to_string(other.Context()->id) + "], but yours is [" +
                                         std::to_string(server.Context()->id) + "].");
  }
  // The service stays registered, so the request reaches it, but the status shows that the refused
  // call left no handler behind.
  SmOpStatus rsp;
  EXPECT_EQ(Request("pb:/mine", rsp), core::status::kNotServed);
}

TEST_F(Serving, ServeHookGetsTheHandlerInsteadOfTheRecord) {
  Action service = Register("/hooked");
  int calls = 0;
  Handler received;
  std::weak_ptr<core::Context> received_ctx;
  res::Executor received_executor;
  auto& record = server.Context()->service_contexts[service.index];
  // With a hook in the record, DoServe hands over handler, context and executor and stores nothing
  // itself.
  record.serve_hook = core::details::ServeHook<SmAction, SmOpStatus>(
      [&](Handler handler, std::weak_ptr<core::Context> ctx, res::Executor executor) {
        ++calls;
        received = std::move(handler);
        received_ctx = std::move(ctx);
        received_executor = std::move(executor);
      });
  ctx::Executor const worker = Worker();
  server.Context()->srv().DoServe(service, Fill, worker);

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(received_ctx.lock(), server.Context());
  EXPECT_EQ(received_executor.name, "worker");
  EXPECT_EQ(received_executor.index, worker.index);
  // The empty record is why the request at the end of this test is still answered as not served.
  EXPECT_FALSE(server.Context()->service_contexts[service.index].handler.has_value());
  EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_INFO, "Serve [pb:/hooked] on executor [worker] succeeded."), 1);

  ASSERT_TRUE(received);
  SmOpStatus rsp;
  // The handler can be called without any runtime request, here with a default context reference,
  // and still fills the response.
  EXPECT_EQ(received(kelvo::rpc::ContextRef(), SmAction(), rsp).Sync().Code(), 0u);
  EXPECT_EQ(rsp.code(), 1);
  EXPECT_EQ(Request("pb:/hooked", rsp), core::status::kNotServed);
}

// Written by the handler on whichever thread runs it and read after Request has returned, so the
// fields need no lock.
struct Seen {
  std::shared_ptr<core::Context> ctx;
  std::string executor;
  bool executor_set = false;
  bool served = false;
  std::string serialization;
  bool on_worker = false;
};

TEST_F(Serving, HandlersSeeTheirModuleTheirExecutorAndTheRequest) {
  auto* worker_executor = host.Runtime().FindExecutor("worker");
  // The handler keeps a reference to its Seen, so the two objects below must outlive every
  // request.
  auto watch = [worker_executor](Seen& seen) {
    return [&seen, worker_executor](SmAction const&, SmOpStatus&) {
      auto const& tc = core::details::g_thread_ctx;
      seen.ctx = tc.ctx.lock();
      seen.executor = tc.exe.name;
      seen.executor_set = tc.exe.IsSet();
      seen.served = tc.served_ctx.has_value();
      // Read only when a request is present, since there is nothing to dereference otherwise, and
      // copied because the request's context ends with the call.
      if (seen.served) seen.serialization = std::string(tc.served_ctx->GetMetaValue("kelvo-serialization_type"));
      seen.on_worker = worker_executor->IsCurrent();
    };
  };
  Seen inline_seen;
  Seen worker_seen;
  Action inline_service = Register("/inline");
  Action worker_service = Register("/on_worker");
  server.Context()->srv().DoServe(inline_service, watch(inline_seen), res::Executor{});
  server.Context()->srv().DoServe(worker_service, watch(worker_seen), Worker());

  SmOpStatus rsp;
  ASSERT_EQ(Request("pb:/inline", rsp), 0u);
  ASSERT_EQ(Request("pb:/on_worker", rsp), 0u);

  EXPECT_EQ(inline_seen.ctx, server.Context());
  // Inline serving must leave the executor unset even though the module has a worker available.
  EXPECT_FALSE(inline_seen.executor_set);
  EXPECT_TRUE(inline_seen.served);
  EXPECT_EQ(inline_seen.serialization, "pb");
  EXPECT_FALSE(inline_seen.on_worker);

  EXPECT_EQ(worker_seen.ctx, server.Context());
  EXPECT_TRUE(worker_seen.executor_set);
  EXPECT_EQ(worker_seen.executor, "worker");
  EXPECT_TRUE(worker_seen.served);
  EXPECT_EQ(worker_seen.serialization, "pb");
  EXPECT_TRUE(worker_seen.on_worker);
}

TEST_F(Serving, ExecutorServingOfAVanishedContextAnswers1003WithoutRunning) {
  CapturingCore capturing(host.Runtime().GetLogger());
  // A host module would keep its own context alive. Here the test owns it and can really let it
  // go.
  auto context = capturing.MakeContext();
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/gone");
  bool ran = false;
  context->srv().DoServe(service, [&ran](SmAction const&, SmOpStatus&) { ran = true; }, Worker());
  // Copied out because the record disappears with the context. The cast throws if the stored
  // handler has any other type.
  Handler handler = std::any_cast<Handler>(context->service_contexts[service.index].handler);
  // The handler must not hold the context alive itself; if it did, the call below would run it
  // instead of reporting the context as gone.
  context.reset();

  SmOpStatus rsp;
  EXPECT_EQ(handler(kelvo::rpc::ContextRef(), SmAction(), rsp).Sync().Code(), core::status::kContextGone);
  EXPECT_FALSE(ran);
}

TEST_F(Serving, ExecutorThatCannotBeResolvedAnswersAnErrorStatus) {
  Action service = Register("/lost");
  // All three fields are set, so the handle counts as an executor and is not served inline, yet
  // its name matches nothing in the runtime.
  res::Executor nowhere;
  nowhere.name = "nowhere";
  nowhere.index = 99;
  nowhere.context_id = server.Context()->id;
  bool ran = false;
  // Serving succeeds here; the name is resolved when a request arrives, so the failure shows up as
  // that request's status and a log line.
  server.Context()->srv().DoServe(service, [&ran](SmAction const&, SmOpStatus&) { ran = true; }, nowhere);

  SmOpStatus rsp;
  EXPECT_EQ(Request("pb:/lost", rsp), core::status::kExecutorUnavailable);
  EXPECT_FALSE(ran);
  EXPECT_EQ(log.Count(KELVO_LOG_LEVEL_ERROR, "Serving on executor [nowhere] failed: Executor [nowhere] not found in "
                                             "context [" + std::to_string(server.Context()->id) + "]."),
            1);
}

TEST(ExecutorServing, ExecutorThatRefusesTheHopStillAnswersOnceWithoutRunning) {
  kelvo::loopback::Runtime runtime;
  CapturingCore capturing(runtime.GetLogger());
  RefusingExecutor refusing;
  // The resolver holds a reference to refusing, which is declared before the context so that it
  // outlives it.
  auto context = capturing.MakeContext([&refusing](std::string_view name) -> const kelvo_executor_base_t* {
    return name == "refusing" ? &refusing.record : nullptr;
  });
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/refused");
  res::Executor named;
  named.name = "refusing";
  bool ran = false;
  // A bare name is not a complete handle, so it goes through the context's exe() first, and the
  // executor found there is the one served on.
  context->srv().DoServe(service, [&ran](SmAction const&, SmOpStatus&) { ran = true; }, context->exe(named).executor);

  kelvo::rpc::Context rpc_ctx;
  SmOpStatus rsp;
  Completion done;
  // Plays the runtime directly. The refusal happens during this call, so the answer has already
  // arrived when it returns and no wait is needed.
  Deliver(*capturing.Registered(service.name), rpc_ctx, SmAction(), rsp, done);
  EXPECT_EQ(refusing.refused, 1);
  // The task is destroyed unrun, yet the caller must get exactly one answer: none would leave it
  // waiting, and two would complete the same request twice.
  EXPECT_EQ(done.count, 1);
  EXPECT_NE(done.code, 0u);
  EXPECT_FALSE(ran);
  // Nothing is left in the scope to wait for.
  context->End();
}

// Must be called inside a death test, because it ends the process. The core and context are built
// in here so that they belong to the dying child; the missing Enter is the point.
void ServeInlineWithoutContext() {
  kelvo::loopback::Runtime runtime;
  CapturingCore capturing(runtime.GetLogger());
  auto context = capturing.MakeContext();
  Action service = context->srv().InitFunc<SmAction, SmOpStatus>("/f");
  ctx::init::ServeInline(service, Fill);
}

TEST(ServeInlineDeathTest, ThreadWithoutContextStops) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // plain fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ServeInlineWithoutContext(), "Broken context !");
}

}  // namespace
}  // namespace kelvoe::service_test
