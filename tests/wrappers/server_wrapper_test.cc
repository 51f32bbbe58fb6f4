// The serving-side wrappers: what Init creates and registers, and how a
// request travels from the runtime to the served handler.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unifex/sync_wait.hpp>

#include "fake_core.h"
#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/logger.h"
#include "kelvo/rpc/service_base.h"
#include "kelvoe/core/context/status.h"
#include "kelvoe/core/coroutine.h"
#include "pontix/protocol/sm/sm_service.kelvoe.h"
#include "stubs/fake_rpc_handle.h"
#include "two_modules.h"

namespace {

namespace pp = pontix::protocol;
using kelvo::common::util::KelvoException;
using kelvo::rpc::ContextRef;
using kelvo::rpc::Status;
using kelvoe::test::CallFrom;
using kelvoe::test::TwoModules;
using pp::CommonResponse;
using pp::SmActionRequest;
using pp::SmFallbackRequest;

// Both serving roads report a failed handler with the same code.
static_assert(kelvo::rpc::kHandlerFailedCode == kelvoe::core::status::kHandlerFailed);

// The marker for a normal return differs from the expected messages, so a missing exception fails
// the comparison with a readable text.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const KelvoException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// The type is the same in each request; tests tell requests apart by the pattern.
SmActionRequest Action(const std::string& pattern) {
  SmActionRequest req;
  req.mutable_action()->set_type(pp::SmAction::Type_ACTIVATE);
  req.mutable_action()->set_module_name_pattern(pattern);
  return req;
}

// Answers with what it read, so that the round trip shows both directions of
// the serialization.
void ServeEcho(const kelvoe::host::Module& module, pp::res::SmNodeService& service) {
  // Serving needs the module's context on the current thread. The scope ends with this function,
  // while the handlers stay on the records and answer later requests.
  auto scope = module.Enter();
  // The two handlers differ in form on purpose of coverage: this one is a plain function, the next
  // one a coroutine, and both must be accepted.
  kelvoe::ctx::init::ServeInline(service.execute_action, [](const SmActionRequest& req, CommonResponse& rsp) {
    rsp.set_state(pp::CommonState_SUCCESS);
    rsp.mutable_header()->set_msg("action " + req.action().module_name_pattern());
  });
  kelvoe::ctx::init::ServeInline(service.execute_fallback,
                                 [](const SmFallbackRequest& req, CommonResponse& rsp) -> kelvoe::co::Task<void> {
                                   // The co_return below makes this body a coroutine although it
                                   // never waits; without it there would be no task to return.
                                   rsp.set_state(pp::CommonState_SUCCESS);
                                   rsp.mutable_header()->set_code(req.fallback().diag_code());
                                   co_return;
                                 });
}

// ---------------------------------------------------------------- names

TEST(ServerWrapper, ServiceNameReachesTheRecordsTheRuntimeAndTheCallers) {
  struct Case {
    std::string given;
    std::string bound;
  };
  const std::vector<Case> cases = {
      {"", "pontix.protocol.SmNodeService"},
      {"robot.NodeService", "robot.NodeService"},
      // What the node binds when the framework reports an application name.
      {"pontix.protocol.SmNodeService/app-1", "pontix.protocol.SmNodeService/app-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.given + "'");
    // Each case gets a fresh pair of modules, so names bound in an earlier pass cannot satisfy the
    // lookups of this one.
    TwoModules m;
    m.service.Init(m.node.Context(), c.given);
    const std::vector<std::string> expected = {"pb:/" + c.bound + "/ExecuteAction",
                                               "pb:/" + c.bound + "/ExecuteFallback"};
    EXPECT_EQ(pp::res::SmNodeService::GetMethodNames(c.given), expected);
    EXPECT_EQ(m.service.execute_action.name, expected[0]);
    EXPECT_EQ(m.service.execute_fallback.name, expected[1]);
    // The methods of one service take neighbouring indexes in schema order. The first index is not
    // assumed to be 0.
    EXPECT_EQ(m.service.execute_fallback.index, m.service.execute_action.index + 1);
    EXPECT_EQ(m.service.execute_action.context_id, m.node.Context()->id);
    ASSERT_NE(m.service.impl, nullptr);
    EXPECT_EQ(m.service.impl->service_name, c.bound);
    // The implementation points back at the wrapper that created it.
    EXPECT_EQ(m.service.impl->owner, &m.service);
    for (const auto& name : expected) EXPECT_TRUE(m.host.Runtime().Rpc().HasService(name)) << name;

    ServeEcho(m.node, m.service);
    pp::res::SmNodeServiceProxy client;
    // The client is given the same name as the server and derives the function names by itself;
    // the call arrives only if both sides build them alike.
    client.Init(m.caller.Context(), c.given);
    CommonResponse rsp;
    EXPECT_EQ(CallFrom(m.caller, client.execute_action, Action("arm.*"), rsp).Code(), 0u);
    EXPECT_EQ(rsp.state(), pp::CommonState_SUCCESS);
    EXPECT_EQ(rsp.header().msg(), "action arm.*");
  }
}

TEST(ServerWrapper, GetMethodNamesMatchesInitWithoutAnObject) {
  const std::vector<std::string> suffixes = {"/CheckRobotConnectable", "/SetRobotConnectable", "/ActivateRobot",
                                             "/CheckRobotActive", "/DeactivateRobot"};
  // A slash in the name is kept: "a/b" gives "pb:/a/b/ActivateRobot".
  for (const auto& [given, bound] : {std::pair<std::string, std::string>{"", "pontix.protocol.SmService"},
                                     {"a/b", "a/b"}}) {
    std::vector<std::string> expected;
    for (const auto& s : suffixes) expected.push_back("pb:/" + bound + s);
    EXPECT_EQ(pp::res::SmService::GetMethodNames(given), expected);
    EXPECT_EQ(pp::res::SmServiceProxy::GetMethodNames(given), expected);
    // The second service is compared only between its two sides; its literal names are checked in
    // the test above.
    EXPECT_EQ(pp::res::SmNodeServiceProxy::GetMethodNames(given), pp::res::SmNodeService::GetMethodNames(given));
  }

  kelvoe::test::FakeRpcHandle rpc;
  kelvoe::test::ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  pp::res::SmService service;
  service.Init(ctx, "");
  // The outer parentheses keep the commas of the braced list from being read as separators between
  // macro arguments.
  EXPECT_EQ((std::vector<std::string>{service.check_robot_connectable.name, service.set_robot_connectable.name,
                                      service.activate_robot.name, service.check_robot_active.name,
                                      service.deactivate_robot.name}),
            pp::res::SmService::GetMethodNames(""));
}

TEST(ServerWrapper, InitLogsOneLinePerMethodAndRegistersInSchemaOrder) {
  kelvoe::test::FakeRpcHandle rpc;
  kelvoe::test::ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  pp::res::SmService service;
  service.Init(ctx, "");

  const std::vector<std::string> names = pp::res::SmService::GetMethodNames("");
  std::vector<std::string> expected_lines;
  for (const auto& n : names) expected_lines.push_back("Init server for service [" + n + "] succeeded.");
  EXPECT_EQ(core.Texts(), expected_lines);
  for (const auto& line : core.Lines()) {
    EXPECT_EQ(line.level, static_cast<std::uint32_t>(KELVO_LOG_LEVEL_INFO));
    // The directory in front depends on the build, and so may the exact form of the function name,
    // so only the stable parts are compared.
    EXPECT_TRUE(line.file.ends_with("sm_service.kelvoe.cc")) << line.file;
    EXPECT_NE(line.function.find("Init"), std::string::npos) << line.function;
  }
  EXPECT_EQ(service.impl->service_name, "pontix.protocol.SmService");

  // Registered once each, under the record names, with the implementation's
  // own service functions.
  ASSERT_EQ(rpc.services.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rpc.services[i].name, names[i]);
    // The addresses are compared: the runtime must get the very function objects held by the
    // implementation. The index `i` pairs names, registrations and wrappers, which therefore have
    // to share one order.
    EXPECT_EQ(rpc.services[i].service_func, service.impl->func_wrappers[i].service_func.Base());
  }
  // The records are server records: an invoker and nothing the runtime sees.
  ASSERT_EQ(ctx->service_contexts.size(), names.size());
  // This is the reverse of a client record, which has a call function and no invoker. The handler
  // is still missing because Init serves nothing by itself.
  for (const auto& record : ctx->service_contexts) {
    EXPECT_TRUE(record.invoker.has_value());
    EXPECT_FALSE(record.handler.has_value());
    EXPECT_FALSE(record.call_func.has_value());
    EXPECT_TRUE(record.func_name.empty());
  }
}

// ---------------------------------------------------------------- requests

kelvoe::co::Task<Status> AnswerWith(std::uint32_t code) { co_return Status(code); }

TEST(ServerWrapper, StatusBeforeServingIs1002AndAHandlersStatusPassesUnchanged) {
  TwoModules m;
  m.service.Init(m.node.Context(), "");
  pp::res::SmNodeServiceProxy client;
  client.Init(m.caller.Context(), "");

  CommonResponse rsp;
  // The service is registered and the request does arrive, but its record has no handler yet,
  // which is answered with 1002.
  EXPECT_EQ(CallFrom(m.caller, client.execute_action, Action("x"), rsp).Code(), 1002u);
  // The response object must come back untouched from a request that no handler saw.
  EXPECT_FALSE(rsp.has_header());

  // Whatever code the record's handler yields reaches the caller.
  auto& record = m.node.Context()->service_contexts[m.service.execute_action.index];
  // The handler is replaced on the same record between calls, with no new Init or registration, so
  // the record must be consulted anew for each request.
  for (std::uint32_t code : {0u, 7u, 4004u}) {
    // The lambda is not a coroutine itself. It passes `code` by value to AnswerWith, whose frame
    // keeps its own copy, so the task does not depend on the lambda's capture.
    record.handler = kelvoe::core::details::ServerHandler<SmActionRequest, CommonResponse>(
        [code](ContextRef, const SmActionRequest&, CommonResponse&) { return AnswerWith(code); });
    EXPECT_EQ(CallFrom(m.caller, client.execute_action, Action("x"), rsp).Code(), code);
  }
}

TEST(ServerWrapper, HandlerThatThrowsIsAnsweredAsFailed) {
  TwoModules m;
  m.service.Init(m.node.Context(), "");
  {
    auto scope = m.node.Enter();
    // The exception leaves a plain function before any task or status exists, and must still
    // become a status.
    kelvoe::ctx::init::ServeInline(m.service.execute_fallback, [](const SmFallbackRequest&, CommonResponse&) {
      throw std::runtime_error("handler fault");
    });
  }
  pp::res::SmNodeServiceProxy client;
  client.Init(m.caller.Context(), "");
  CommonResponse rsp;
  // The caller sees a code and no exception; the message "handler fault" is not part of what is
  // checked.
  EXPECT_EQ(CallFrom(m.caller, client.execute_fallback, SmFallbackRequest(), rsp).Code(),
            kelvoe::core::status::kHandlerFailed);
}

TEST(ServerWrapper, RequestAfterTheContextIsGoneIs1003AndRunsNoHandler) {
  TwoModules m;
  // The context is made by hand on the host's runtime because the test has to drop the last
  // reference to it, which it could not do with one owned by a module.
  kelvoe::core::Context::Environment env;
  env.core = kelvo::CoreRef(m.host.Runtime().Core());
  auto ctx = kelvoe::core::Context::Create(std::move(env));
  m.service.Init(ctx, "");
  std::atomic<int> ran{0};
  {
    // `thread_ctx` shares ownership of the context. The braces end it and the scope here;
    // otherwise the reset further down would not be the last release.
    kelvoe::core::details::ThreadContext thread_ctx;
    thread_ctx.ctx = ctx;
    kelvoe::host::ThreadScope scope(thread_ctx);
    kelvoe::ctx::init::ServeInline(m.service.execute_action,
                                   [&ran](const SmActionRequest&, CommonResponse&) { ++ran; });
  }
  pp::res::SmNodeServiceProxy client;
  client.Init(m.caller.Context(), "");
  CommonResponse rsp;
  // A first request that succeeds proves that the handler is reachable, so the later refusal can
  // only come from the missing context.
  ASSERT_EQ(CallFrom(m.caller, client.execute_action, Action("x"), rsp).Code(), 0u);
  ASSERT_EQ(ran.load(), 1);

  // The context is ended before its last reference goes.
  ctx->End();
  ctx.reset();
  // The implementation holds the context weakly. A strong reference would keep the context alive
  // for as long as the runtime keeps the functions.
  EXPECT_TRUE(m.service.impl->ctx.expired());
  // The function is still registered, so the request gets as far as the implementation, which
  // answers 1003 and not the 1002 of a record without a handler.
  EXPECT_EQ(CallFrom(m.caller, client.execute_action, Action("x"), rsp).Code(), 1003u);
  EXPECT_EQ(ran.load(), 1);
}

TEST(ServerWrapper, RoundTripThroughTheClientWrapperAndTheGeneratedProxies) {
  TwoModules m;
  m.service.Init(m.node.Context(), "");
  ServeEcho(m.node, m.service);
  pp::res::SmNodeServiceProxy client;
  client.Init(m.caller.Context(), "");

  {
    SCOPED_TRACE("client handle");
    // The framework calls in this block need a current context; the scope ends with the block, so
    // the generated proxies below run without one.
    auto scope = m.caller.Enter();
    // The handle converts to a client object whose call yields an optional response in place of a
    // status and an output parameter.
    kelvoe::ctx::Client<SmActionRequest, CommonResponse> execute_action = client.execute_action;
    std::optional<CommonResponse> rsp = execute_action(Action("leg.*")).Sync();
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->header().msg(), "action leg.*");

    SmFallbackRequest fallback;
    // The number passes through both directions: it goes out as `diag_code` and the coroutine
    // handler returns it as the header's code.
    fallback.mutable_fallback()->set_diag_code(42);
    CommonResponse fallback_rsp;
    EXPECT_EQ(kelvoe::ctx::Call(client.execute_fallback, fallback, fallback_rsp).Sync().Code(), 0u);
    EXPECT_EQ(fallback_rsp.header().code(), 42u);
  }
  // The generated proxies work directly on the runtime's RPC record and use neither the client
  // wrapper nor its records.
  const kelvo::rpc::RpcHandleRef rpc(m.host.Runtime().Rpc().Record());
  {
    SCOPED_TRACE("generated Sync proxy, from a thread without a framework context");
    pp::SmNodeServiceSyncProxy proxy(rpc);
    CommonResponse rsp;
    EXPECT_EQ(proxy.ExecuteAction(nullptr, Action("head"), rsp).Code(), 0u);
    EXPECT_EQ(rsp.header().msg(), "action head");
  }
  {
    SCOPED_TRACE("generated Co proxy");
    pp::SmNodeServiceCoProxy proxy(rpc);
    const SmActionRequest req = Action("tail");
    CommonResponse rsp;
    // sync_wait returns an empty optional when the operation ends as cancelled, so the status is
    // checked for presence before it is read.
    std::optional<Status> status = unifex::sync_wait(proxy.ExecuteAction(nullptr, req, rsp));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Code(), 0u);
    EXPECT_EQ(rsp.header().msg(), "action tail");
  }
}

TEST(ServerWrapper, ConcurrentRequestsEachGetTheirOwnAnswer) {
  TwoModules m;
  m.service.Init(m.node.Context(), "");
  ServeEcho(m.node, m.service);
  pp::res::SmNodeServiceProxy client;
  client.Init(m.caller.Context(), "");

  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> answered{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the callers and the
    // count read afterwards is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs; the
      // objects captured by reference outlive the block.
      threads.push_back(m.caller.Thread([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Thread and round make each pattern unique, such as "2/17", so an answer delivered to
          // the wrong caller does not match.
          const std::string pattern = std::to_string(t) + "/" + std::to_string(i);
          CommonResponse rsp;
          const Status status = kelvoe::ctx::Call(client.execute_action, Action(pattern), rsp).Sync();
          // A request counts only if both status and text are right; with 4 threads of 25 calls
          // the total must reach 100.
          if (status.Code() == 0 && rsp.header().msg() == "action " + pattern) ++answered;
        }
      }));
    }
  }
  EXPECT_EQ(answered.load(), kThreads * kCalls);
}

// The runtime keeps delivering after the wrapper is gone: the implementation
// lives with the functions the runtime took over and serves on its own copies
// of the handles, so requests still reach the handler served on the record.
TEST(ServerWrapper, RequestsAfterTheWrapperIsGoneStillReachTheServedHandler) {
  TwoModules m;
  // The wrapper is on the heap so that it can be destroyed in the middle of the test.
  auto service = std::make_unique<pp::res::SmNodeService>();
  service->Init(m.node.Context(), "");
  ServeEcho(m.node, *service);
  // A weak pointer watches the implementation without keeping it alive; a shared one would make
  // the check after the reset pass in any case.
  std::weak_ptr<pp::SmNodeServiceKelvoeImpl> const impl = service->impl;
  service.reset();
  // The test holds no owner any more, so the reference that is left belongs to the functions taken
  // over by the runtime.
  EXPECT_FALSE(impl.expired());

  pp::res::SmNodeServiceProxy client;
  client.Init(m.caller.Context(), "");
  CommonResponse rsp;
  EXPECT_EQ(CallFrom(m.caller, client.execute_action, Action("arm"), rsp).Code(), 0u);
  EXPECT_EQ(rsp.header().msg(), "action arm");
}

// A runtime that keeps only the address of a function, or refuses it, gets
// no reference: the implementation never owns itself, and goes with its
// wrapper.
TEST(ServerWrapper, FunctionsKeptByAddressHoldNoReference) {
  kelvoe::test::FakeRpcHandle rpc;
  // One function is refused and the other accepted, so a single Init covers both ways in which no
  // reference is handed out.
  rpc.refuse = {"pb:/pontix.protocol.SmNodeService/ExecuteAction"};
  kelvoe::test::ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  pp::res::SmNodeService service;
  service.Init(ctx, "");
  // The wrapper's own pointer is the single owner. A count of 2 would mean that a function inside
  // the implementation refers to it, a cycle that would never be freed.
  EXPECT_EQ(service.impl.use_count(), 1);
}

// ---------------------------------------------------------------- failures

TEST(ServerWrapper, NullRuntimeReferencesThrowOnceTheRecordsExist) {
  {
    SCOPED_TRACE("null core reference");
    // Unlike on the client side, where a null reference leaves no record behind, here the throw
    // comes after records have been made.
    auto ctx = kelvoe::core::Context::Create({});
    pp::res::SmService service;
    EXPECT_EQ(ThrownText([&] { service.Init(ctx, ""); }), "Reference is null.");
    // The implementation stays, unregistered.
    ASSERT_NE(service.impl, nullptr);
    EXPECT_EQ(service.impl->service_name, "pontix.protocol.SmService");
    // With no core there is no logger either, so this case checks just that records exist and
    // leaves their number open.
    EXPECT_FALSE(ctx->service_contexts.empty());
  }
  {
    SCOPED_TRACE("null RPC handle");
    kelvoe::test::ScriptedCore core(nullptr);
    auto ctx = core.MakeContext();
    pp::res::SmService service;
    EXPECT_EQ(ThrownText([&] { service.Init(ctx, ""); }), "Reference is null.");
    // Here the logger works, so the five records and their lines are complete before registration
    // asks for the RPC handle and throws.
    EXPECT_EQ(ctx->service_contexts.size(), 5u);
    EXPECT_EQ(core.Texts().size(), 5u);
    // This is the last method of the service, so its name shows that the handles were set right to
    // the end.
    EXPECT_EQ(service.deactivate_robot.name, "pb:/pontix.protocol.SmService/DeactivateRobot");
    EXPECT_NE(service.impl, nullptr);
  }
}

TEST(ServerWrapper, RefusedRegistrationIsNotReportedAndStopsNothing) {
  kelvoe::test::FakeRpcHandle rpc;
  rpc.refuse = {"pb:/pontix.protocol.SmNodeService/ExecuteAction"};
  kelvoe::test::ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  pp::res::SmNodeService service;
  service.Init(ctx, "");
  // The refused method comes first, and the second is still offered to the runtime. The client
  // side stops at the first refusal instead.
  ASSERT_EQ(rpc.services.size(), 2u);
  EXPECT_EQ(rpc.services[1].name, "pb:/pontix.protocol.SmNodeService/ExecuteFallback");
  // A line tells of a record that was made, which happens before registration, so the refused
  // method has one as well.
  EXPECT_EQ(core.Texts(), (std::vector<std::string>{
                              "Init server for service [pb:/pontix.protocol.SmNodeService/ExecuteAction] succeeded.",
                              "Init server for service [pb:/pontix.protocol.SmNodeService/ExecuteFallback] succeeded.",
                          }));
}

TEST(ServerWrapper, MisuseIsRefusedBeforeAnythingChanges) {
  pp::res::SmNodeService service;
  // The null context is noticed before the implementation is created, so the same object can still
  // be initialised below.
  EXPECT_EQ(ThrownText([&] { service.Init(nullptr, ""); }), "Reference is null.");
  EXPECT_EQ(service.impl, nullptr);

  // A second Init would free the implementation the runtime still calls.
  kelvoe::test::FakeRpcHandle rpc;
  kelvoe::test::ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  service.Init(ctx, "");
  // This copy shares ownership, so the first implementation stays alive and its address cannot be
  // reused by a new one, which keeps the comparison below meaningful.
  const auto first = service.impl;
  // The message names the service as it was bound by the first Init, not the "other" of the
  // refused call.
  EXPECT_EQ(ThrownText([&] { service.Init(ctx, "other"); }),
            "Init of service [pontix.protocol.SmNodeService] called twice.");
  EXPECT_EQ(service.impl, first);
  // The two records and two registrations are those of the first Init; the refused one added
  // nothing to either.
  EXPECT_EQ(ctx->service_contexts.size(), 2u);
  EXPECT_EQ(rpc.services.size(), 2u);
}

}  // namespace
