// The calling-side wrappers: the client records Init creates, and how a call
// through one of their handles reaches the runtime and comes back.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_core.h"
#include "kelvo/common/util/exception.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "kelvoe/host/host.h"
#include "pontix/protocol/sm/sm_service.kelvoe.h"
#include "stubs/fake_rpc_handle.h"
#include "two_modules.h"

namespace {

namespace pp = pontix::protocol;
using kelvo::common::util::KelvoException;
using kelvo::rpc::Status;
using kelvoe::test::CallFrom;
using kelvoe::test::FakeRpcHandle;
using kelvoe::test::ScriptedCore;
using kelvoe::test::TwoModules;
using pp::CommonResponse;
using pp::SmActionRequest;

// Gives back what() of a KelvoException, or a marker text when `f` returns normally, so one string
// comparison checks both that the call threw and what it said. An exception of another type passes
// through and fails the test by itself.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const KelvoException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// A thread working for `ctx`, which no host owns.
kelvoe::host::ThreadScope Enter(const std::shared_ptr<kelvoe::core::Context>& ctx) {
  // Only the context is set; the other fields keep their defaults. The scope is built directly in
  // the caller's variable, so it must be given a name: a discarded result would end the scope in
  // the same statement.
  kelvoe::core::details::ThreadContext thread_ctx;
  thread_ctx.ctx = ctx;
  return kelvoe::host::ThreadScope(thread_ctx);
}

TEST(ClientWrapper, InitRegistersAndNamesEveryMethodUnderTheServiceName) {
  const std::vector<std::string> methods = {"CheckRobotConnectable", "SetRobotConnectable", "ActivateRobot",
                                            "CheckRobotActive", "DeactivateRobot"};
  // The first element spells out the pair type because a bare braced list gives the loop no type
  // to deduce. An empty name stands for the full schema name; a given name is used as it is, slash
  // included.
  for (const auto& [given, bound] : {std::pair<std::string, std::string>{"", "pontix.protocol.SmService"},
                                     {"robot.Sm", "robot.Sm"},
                                     {"pontix.protocol.SmService/app", "pontix.protocol.SmService/app"}}) {
    SCOPED_TRACE("name '" + given + "'");
    FakeRpcHandle rpc;
    ScriptedCore core(rpc.Ref().NativeHandle());
    auto ctx = core.MakeContext();
    pp::res::SmServiceProxy proxy;
    proxy.Init(ctx, given);

    std::vector<std::string> registered;
    for (const auto& r : rpc.clients) registered.push_back(r.name);
    std::vector<std::string> expected_registered;
    // With the name "robot.Sm" the first entry is "pb:/robot.Sm/CheckRobotConnectable".
    for (const auto& m : methods) expected_registered.push_back("pb:/" + bound + "/" + m);
    EXPECT_EQ(registered, expected_registered);
    // Entry 3 is CheckRobotActive in the order of `methods`, so its type supports must match the
    // request and response types of the call made further down.
    EXPECT_EQ(rpc.clients[3].req_type_support, kelvo::GetProtobufMessageTypeSupport<pp::CommonRequest>());
    EXPECT_EQ(rpc.clients[3].rsp_type_support, kelvo::GetProtobufMessageTypeSupport<pp::CheckRobotActiveRsp>());

    const std::vector<std::string> handles = {proxy.check_robot_connectable.name, proxy.set_robot_connectable.name,
                                              proxy.activate_robot.name, proxy.check_robot_active.name,
                                              proxy.deactivate_robot.name};
    // The static list and the names in the fields must agree, since callers may ask for the names
    // without having a proxy.
    EXPECT_EQ(handles, pp::res::SmServiceProxy::GetMethodNames(given));
    EXPECT_EQ(handles, expected_registered);
    // The context is new in each pass, so the five records take the indexes 0 to 4 in method
    // order.
    EXPECT_EQ(proxy.check_robot_connectable.index, 0u);
    EXPECT_EQ(proxy.deactivate_robot.index, 4u);
    EXPECT_EQ(proxy.deactivate_robot.context_id, ctx->id);

    std::vector<std::string> expected_lines;
    for (const auto& h : handles) expected_lines.push_back("Init client for service [" + h + "] succeeded.");
    // Comparing whole lists also fixes the order of the lines and rules out extra ones.
    EXPECT_EQ(core.Texts(), expected_lines);

    // Client records: a call function and nothing else, no name included.
    ASSERT_EQ(ctx->service_contexts.size(), 5u);
    for (const auto& record : ctx->service_contexts) {
      EXPECT_TRUE(record.call_func.has_value());
      EXPECT_FALSE(record.handler.has_value());
      EXPECT_FALSE(record.invoker.has_value());
      EXPECT_FALSE(record.serve_hook.has_value());
      EXPECT_TRUE(record.service_func.Empty());
      EXPECT_TRUE(record.func_name.empty());
    }

    // The proxy calls exactly what was registered.
    auto scope = Enter(ctx);
    // CheckRobotActive sits in the middle of the method list, so a handle paired with a
    // neighbour's record would show up as a wrong name in the recorded call.
    pp::CommonRequest req;
    pp::CheckRobotActiveRsp rsp;
    EXPECT_EQ(kelvoe::ctx::Call(proxy.check_robot_active, req, rsp).Sync().Code(), 0u);
    ASSERT_EQ(rpc.calls.size(), 1u);
    EXPECT_EQ(rpc.calls[0].name, "pb:/" + bound + "/CheckRobotActive");
    // The name also travels in the call's metadata, and there it must be the full name with its
    // prefix, not the bare method name.
    EXPECT_EQ(rpc.calls[0].meta["kelvo-function_name"], "pb:/" + bound + "/CheckRobotActive");
  }
}

TEST(ClientWrapper, RuntimeStatusReachesTheCallerUnchanged) {
  FakeRpcHandle rpc;
  ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  pp::res::SmNodeServiceProxy proxy;
  proxy.Init(ctx, "");
  auto scope = Enter(ctx);
  // The fake answers with `inline_code`, so one handle can be tried with several codes. Folding
  // different failures into one code, or treating 0 in a special way, would break the comparison.
  for (std::uint32_t code : {0u, 1002u, 1003u, 1004u, 4004u}) {
    rpc.inline_code = code;
    CommonResponse rsp;
    // The temporary request lives until the end of the full expression. Sync() finishes within it,
    // so the reference given to Call stays valid for the whole call.
    EXPECT_EQ(kelvoe::ctx::Call(proxy.execute_action, SmActionRequest(), rsp).Sync().Code(), code);
  }
}

TEST(ClientWrapper, ExceptionFromTheRuntimeInterfaceReachesTheCaller) {
  // Init and Call need just these two functions here; the remaining members stay zero.
  // Registration answers true so that Init runs through and the exception can come from the call
  // alone.
  kelvo_rpc_handle_base_t failing{};
  failing.register_client_func = [](void*, kelvo_string_view_t, const void*, const kelvo_type_support_base_t*,
                                    const kelvo_type_support_base_t*) { return true; };
  failing.invoke = [](void*, kelvo_string_view_t, const kelvo_rpc_context_base_t*, const void*, void*,
                      kelvo_function_base_t*) { throw std::runtime_error("wire down"); };
  ScriptedCore core(&failing);
  auto ctx = core.MakeContext();
  pp::res::SmNodeServiceProxy proxy;
  proxy.Init(ctx, "");
  auto scope = Enter(ctx);
  CommonResponse rsp;
  // The exception must keep its own type on the way out. It is not turned into a status, unlike
  // one thrown by a handler on the serving side.
  EXPECT_THROW((void)kelvoe::ctx::Call(proxy.execute_action, SmActionRequest(), rsp).Sync(), std::runtime_error);
}

TEST(ClientWrapper, RefusedRegistrationStillSetsEveryHandle) {
  FakeRpcHandle rpc;
  // ExecuteAction is the first method of the service, so a refusal here leaves ExecuteFallback
  // never offered to the runtime.
  rpc.refuse = {"pb:/pontix.protocol.SmNodeService/ExecuteAction"};
  ScriptedCore core(rpc.Ref().NativeHandle());
  auto ctx = core.MakeContext();
  pp::res::SmNodeServiceProxy proxy;
  proxy.Init(ctx, "");
  // Registration stopped at the refusal; the records were made all the same.
  ASSERT_EQ(rpc.clients.size(), 1u);
  // The second method has its handle, its log line and its record although its registration was
  // never tried.
  EXPECT_EQ(proxy.execute_fallback.name, "pb:/pontix.protocol.SmNodeService/ExecuteFallback");
  EXPECT_EQ(core.Texts().size(), 2u);
  EXPECT_EQ(ctx->service_contexts.size(), 2u);

  // A refused function answers with whatever the runtime gives for it.
  rpc.inline_code = 4001;
  auto scope = Enter(ctx);
  CommonResponse rsp;
  // The handle still leads to a record that can call, so the answer is the code scripted in the
  // fake and not an exception.
  EXPECT_EQ(kelvoe::ctx::Call(proxy.execute_action, SmActionRequest(), rsp).Sync().Code(), 4001u);
}

TEST(ClientWrapper, NullReferencesThrowBeforeAnythingIsCreated) {
  ScriptedCore no_rpc(nullptr);
  struct Case {
    const char* what;
    std::shared_ptr<kelvoe::core::Context> ctx;
  };
  // The reference can be null at three depths: the context itself, the core inside a context, and
  // the RPC handle inside a working core. The error text is the same for all three.
  const std::vector<Case> cases = {
      {"null context", nullptr},
      {"null core reference", kelvoe::core::Context::Create({})},
      {"null RPC handle", no_rpc.MakeContext()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pp::res::SmServiceProxy proxy;
    EXPECT_EQ(ThrownText([&] { proxy.Init(c.ctx, ""); }), "Reference is null.");
    // The first case has no context whose records could be looked at.
    if (c.ctx) {
      EXPECT_TRUE(c.ctx->service_contexts.empty());
    }
    EXPECT_TRUE(proxy.activate_robot.name.empty());
  }
  // Only the last case has a logger. It stays silent, so the RPC handle is checked before the
  // first record is made and logged.
  EXPECT_TRUE(no_rpc.Texts().empty());
}

TEST(ClientWrapper, HandlesKeepWorkingAfterTheWrapperIsGoneOrInitialisedAgain) {
  TwoModules m;
  m.service.Init(m.node.Context(), "");
  {
    auto scope = m.node.Enter();
    kelvoe::ctx::init::ServeInline(m.service.execute_action, [](const SmActionRequest& req, CommonResponse& rsp) {
      // The handler sends the pattern back, which lets the caller match an answer to its request.
      rsp.mutable_header()->set_msg(req.action().module_name_pattern());
    });
  }

  // Both copies are declared outside the block below, so they outlive the proxy they are taken
  // from.
  kelvoe::res::Service<SmActionRequest, CommonResponse> first;
  kelvoe::res::Service<SmActionRequest, CommonResponse> second;
  {
    pp::res::SmNodeServiceProxy proxy;
    proxy.Init(m.caller.Context(), "");
    first = proxy.execute_action;
    // A new proxy and a new set of records; the fields follow the newest.
    proxy.Init(m.caller.Context(), "");
    second = proxy.execute_action;
  }
  EXPECT_EQ(first.name, second.name);
  // The name is equal but the record is not: the second Init adds records and leaves those behind
  // the first handle in place.
  EXPECT_NE(first.index, second.index);
  for (const auto* handle : {&first, &second}) {
    SmActionRequest req;
    // The text carries the handle's own index, so a handle with index 2 must get "index 2" back
    // and the two calls cannot be mistaken for each other.
    req.mutable_action()->set_module_name_pattern("index " + std::to_string(handle->index));
    CommonResponse rsp;
    EXPECT_EQ(CallFrom(m.caller, *handle, req, rsp).Code(), 0u);
    EXPECT_EQ(rsp.header().msg(), "index " + std::to_string(handle->index));
  }
}

}  // namespace
