/*
 * Checks that a state context serves two functions under its module's name and routes each request
 * to the hook set for its type. Requests come from a second module through its own clients, with
 * Switch for actions and Notify for fallbacks. The result of an action hook travels back inside
 * the reply; when there is no such result the reply is a default one with has_value false, while
 * the call itself still succeeds. Hooks can be set, replaced or cleared between requests.
 */
#include "kelvoe/sm/context.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kelvo/loopback/logger.h"
#include "kelvo/loopback/runtime.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/host/host.h"
#include "pontix/protocol/sm/sm_internal.pb.h"

namespace kelvoe::sm {
namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmFallback;
using pontix::protocol::SmOpStatus;

// A module with its state context, and a node-like module that calls it
// through its own clients, as another process would.
class ModuleContext : public ::testing::Test {
 protected:
  ModuleContext() : module(host.AddModule("module")), node(host.AddModule("node")) {
    host.Runtime().GetLogger().SetSink([this](kelvo::loopback::LogRecord const& r) {
      if (r.level == KELVO_LOG_LEVEL_ERROR) errors.push_back(std::string(r.text));
    });
    {
      // Context is given only a name, so it is built while this thread has entered the module; the
      // block ends that before the clients of node are made.
      auto scope = module.Enter();
      context.emplace("arm");
    }
    switch_client = node.Context()->cli().InitFunc<SmAction, SmOpStatus>("/_/kelvoe/sm/rpc/module_state_switch/arm");
    fallback_client = node.Context()->cli().InitFunc<SmFallback, SmOpStatus>("/_/kelvoe/sm/rpc/module_fallback/arm");
  }

  ~ModuleContext() override {
    // The sink writes to errors through this, so the host is shut down and the sink removed here,
    // before the members are destroyed.
    host.Shutdown();
    host.Runtime().GetLogger().SetSink({});
  }

  // Two results are kept apart: an empty optional means that the call failed, which is a test
  // failure, whereas has_value in the returned reply tells whether a hook answered. After a failed
  // call the caller gets a default reply.
  SmOpStatus Switch(SmAction::Type type) {
    SmAction action;
    action.set_type(type);
    action.set_previous_state("INACTIVE");
    action.set_next_state("ACTIVE");
    action.set_parameter("p");
    auto scope = node.Enter();
    std::optional<SmOpStatus> reply = switch_client(action).Sync();
    EXPECT_TRUE(reply.has_value()) << "the call itself must succeed";
    return reply.value_or(SmOpStatus());
  }

  SmOpStatus Notify(SmFallback::Type type, std::int32_t diag_code = 0) {
    SmFallback fallback;
    fallback.set_type(type);
    fallback.set_diag_code(diag_code);
    fallback.set_current_state("ACTIVE");
    fallback.set_parameter("q");
    auto scope = node.Enter();
    std::optional<SmOpStatus> reply = fallback_client(fallback).Sync();
    EXPECT_TRUE(reply.has_value()) << "the call itself must succeed";
    return reply.value_or(SmOpStatus());
  }

  host::Host host;
  std::vector<std::string> errors;  // written under the logger's lock, read after the calls
  host::Module& module;
  host::Module& node;
  std::optional<Context> context;
  ctx::Client<SmAction, SmOpStatus> switch_client;
  ctx::Client<SmFallback, SmOpStatus> fallback_client;
};

TEST_F(ModuleContext, ServesItsTwoFunctionsUnderTheModuleName) {
  auto& rpc = host.Runtime().Rpc();
  EXPECT_TRUE(rpc.HasService("pb:/_/kelvoe/sm/rpc/module_state_switch/arm"));
  EXPECT_TRUE(rpc.HasService("pb:/_/kelvoe/sm/rpc/module_fallback/arm"));
  // Before any hook is set every request gets the default reply.
  EXPECT_FALSE(Switch(SmAction::Type_ACTIVATE).has_value());
  EXPECT_FALSE(Notify(SmFallback::Type_FALLBACK).has_value());
}

TEST_F(ModuleContext, ActionsReachTheMatchingHook) {
  std::vector<std::string> calls;
  Transition seen;
  context->SetOnActivate([&](Transition const& t) {
    calls.push_back("activate");
    seen = t;
    return OpStatus{0, "up"};
  });
  struct Case {
    int type;
    bool has_value;
    std::int32_t code;
    std::string message;
    std::vector<std::string> calls;
  };
  Case const cases[] = {
      {SmAction::Type_ACTIVATE, true, 0, "up", {"activate"}},
      {SmAction::Type_DEACTIVATE, false, 0, "", {}},  // no deactivate hook yet
      {SmAction::Type_UNDEFINED, false, 0, "", {}},
      {9, false, 0, "", {}},
  };
  for (Case const& c : cases) {
    calls.clear();
    SmOpStatus reply = Switch(static_cast<SmAction::Type>(c.type));
    EXPECT_EQ(reply.has_value(), c.has_value) << c.type;
    EXPECT_EQ(reply.code(), c.code) << c.type;
    EXPECT_EQ(reply.message(), c.message) << c.type;
    EXPECT_EQ(calls, c.calls) << c.type;
  }
  // Only the ACTIVATE row reaches the hook, so these are the fields that Switch filled in for that
  // request.
  EXPECT_EQ(seen.previous_state, "INACTIVE");
  EXPECT_EQ(seen.next_state, "ACTIVE");
  EXPECT_EQ(seen.parameter, "p");

  // A non-zero code from a hook is still an answer: has_value stays true and the 3 is passed on
  // unchanged.
  context->SetOnDeactivate([](Transition const&) { return OpStatus{3, "stuck"}; });
  SmOpStatus failed = Switch(SmAction::Type_DEACTIVATE);
  EXPECT_TRUE(failed.has_value());
  EXPECT_EQ(failed.code(), 3);
  EXPECT_EQ(failed.message(), "stuck");

  context->SetOnActivate([](Transition const&) { return OpStatus{0, "second"}; });
  EXPECT_EQ(Switch(SmAction::Type_ACTIVATE).message(), "second");
  // An empty function removes the hook, which brings back the default reply.
  context->SetOnActivate({});
  EXPECT_FALSE(Switch(SmAction::Type_ACTIVATE).has_value());
}

TEST_F(ModuleContext, FallbacksReachTheirHookAndAlwaysGetTheDefaultReply) {
  std::vector<std::string> calls;
  Fallback seen;
  context->SetOnFallback([&](Fallback const&) { calls.push_back("fallback"); });
  context->SetOnFallbackDone([&](Fallback const& f) {
    calls.push_back("done");
    seen = f;
  });
  struct Case {
    int type;
    std::vector<std::string> calls;
  };
  for (Case const& c : {Case{SmFallback::Type_FALLBACK, {"fallback"}}, Case{SmFallback::Type_FALLBACK_DONE, {"done"}},
                        Case{SmFallback::Type_UNDEFINED, {}}, Case{9, {}}}) {
    calls.clear();
    SmOpStatus reply = Notify(static_cast<SmFallback::Type>(c.type), 42);
    EXPECT_FALSE(reply.has_value()) << c.type;
    EXPECT_EQ(calls, c.calls) << c.type;
  }
  // seen is written only by the done hook, so the 42 comes from the FALLBACK_DONE row.
  EXPECT_EQ(seen.diag_code, 42);
  EXPECT_EQ(seen.current_state, "ACTIVE");
  EXPECT_EQ(seen.parameter, "q");
}

TEST_F(ModuleContext, HookKeepsWhatItChangesInItsOwnCapturesFromOneRequestToTheNext) {
  // The counter lives in the stored hook itself. If each request ran a fresh copy, both calls
  // would return 1 instead of 1 and then 2.
  context->SetOnActivate([calls = 0](Transition const&) mutable { return OpStatus{++calls, ""}; });
  int fallbacks = 0;
  context->SetOnFallback([count = 0, &fallbacks](Fallback const&) mutable { fallbacks = ++count; });
  EXPECT_EQ(Switch(SmAction::Type_ACTIVATE).code(), 1);
  EXPECT_EQ(Switch(SmAction::Type_ACTIVATE).code(), 2);
  Notify(SmFallback::Type_FALLBACK);
  Notify(SmFallback::Type_FALLBACK);
  EXPECT_EQ(fallbacks, 2);
}

TEST_F(ModuleContext, ThrowingHookIsLoggedAndAnsweredWithTheDefaultReply) {
  context->SetOnActivate([](Transition const&) -> OpStatus { throw std::runtime_error("no power"); });
  context->SetOnFallback([](Fallback const&) { throw std::runtime_error("no fallback"); });
  EXPECT_FALSE(Switch(SmAction::Type_ACTIVATE).has_value());
  EXPECT_FALSE(Notify(SmFallback::Type_FALLBACK).has_value());
  // Compares the whole list, so it also shows that nothing else was logged as an error and that
  // the order is that of the requests.
  EXPECT_EQ(errors, (std::vector<std::string>{"Hook [on_activate] of module [arm] failed: no power",
                                               "Hook [on_fallback] of module [arm] failed: no fallback"}));
}

TEST_F(ModuleContext, DestroyedContextNoLongerReachesItsHooks) {
  std::atomic<int> calls{0};
  context->SetOnActivate([&calls](Transition const&) {
    ++calls;
    return OpStatus{0, "up"};
  });
  EXPECT_TRUE(Switch(SmAction::Type_ACTIVATE).has_value());
  context.reset();
  // Both functions still answer after the context is gone, as the helpers expect a reply, but only
  // with the default one; calls stays at 1 from the request before the reset.
  EXPECT_FALSE(Switch(SmAction::Type_ACTIVATE).has_value());
  EXPECT_FALSE(Notify(SmFallback::Type_FALLBACK).has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(ModuleContext, HooksCanBeReplacedWhileRequestsAreServed) {
  // Set before the thread starts so that no request can find the hook missing and return an empty
  // message.
  context->SetOnActivate([](Transition const&) { return OpStatus{0, "a"}; });
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      std::string const message = i % 2 == 0 ? "b" : "a";
      context->SetOnActivate([message](Transition const&) { return OpStatus{0, message}; });
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::string const message = Switch(SmAction::Type_ACTIVATE).message();
    EXPECT_TRUE(message == "a" || message == "b") << message;
  }
  // The setter loops until stop is set, and it must be joined before the thread object, stop and
  // the context are destroyed.
  stop = true;
  setter.join();
}

}  // namespace
}  // namespace kelvoe::sm
