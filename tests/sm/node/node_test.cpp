// The node end to end: module contexts in their own core contexts, requests
// through the generated proxy, states read under the node's lock or from
// the published channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "kelvo/loopback/logger.h"
#include "kelvoe/sys/config.h"
#include "node_fixture.h"

namespace kelvoe::sm::test {
namespace {

// Kept as int, not as the enum, because the refused-request cases below also pass a type outside
// the enum, such as 9.
constexpr int kActivate = pp::SmAction::Type_ACTIVATE;
constexpr int kDeactivate = pp::SmAction::Type_DEACTIVATE;

using NodeLifecycleTest = NodeFixture;

TEST_F(NodeLifecycleTest, InitStampsTheRecordAndEveryBulkCallMovesEveryModule) {
  auto const before = std::chrono::system_clock::now();
  // Names that differ in case alone or share a prefix must stay separate entries; if two were
  // merged, the counts of 4 below would drop.
  Init({"b", "A", "a", "ab"});
  auto const after = std::chrono::system_clock::now();

  auto snapshot = Snapshot();
  EXPECT_EQ(snapshot.data().node_name(), kNodeName);
  // The header splits the time into whole seconds and nanoseconds. Their sum is cast to the
  // clock's own duration because a time_point does not convert implicitly to a coarser unit.
  auto const stamp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(snapshot.header().timestamp().seconds()) +
      std::chrono::nanoseconds(snapshot.header().timestamp().nanos())));
  // The lower bound is floored so that a stamp that lost its digits below a microsecond still
  // passes: with before at 10.0000007 s, a stamp of 10.000000 s is accepted. The upper bound needs
  // no such slack, since cutting digits can only make the stamp earlier.
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(stamp, after);
  EXPECT_EQ(snapshot.header().seq(), 0u);
  EXPECT_EQ(snapshot.header().frame_id(), "");
  EXPECT_EQ(snapshot.data().module_states().size(), 4u);
  for (auto const& [name, state] : snapshot.data().module_states()) {
    EXPECT_EQ(state.state(), pp::SmState_INITIALIZING) << name;
    EXPECT_FALSE(state.has_last_action()) << name;
    EXPECT_FALSE(state.has_last_result()) << name;
    EXPECT_FALSE(state.has_last_fallback()) << name;
  }
  EXPECT_EQ(node->action_clients.size(), 4u);
  EXPECT_EQ(node->fallback_clients.size(), 4u);

  struct Step {
    void (Node::*call)();
    pp::SmState state;
    bool ready;
  };
  // The steps run on one node in lifecycle order, so each starts from the state the last one left.
  // The ready flag is true after AfterModulesStart alone and is cleared again by
  // BeforeModulesShutdown.
  for (auto const& step : {Step{&Node::BeforeModulesStart, pp::SmState_STARTING, false},
                           Step{&Node::AfterModulesStart, pp::SmState_INACTIVE, true},
                           Step{&Node::BeforeModulesShutdown, pp::SmState_SHUTINGDOWN, false}}) {
    (node.get()->*step.call)();
    EXPECT_EQ(node->ready.load(), step.ready);
    auto const now = Snapshot();
    for (auto const& [name, state] : now.data().module_states()) EXPECT_EQ(state.state(), step.state) << name;
  }
}

TEST_F(NodeLifecycleTest, SetModuleStateAddsAnEntryThatIsPublishedButNeverSwitched) {
  AddModule("arm").SetOnActivate([](Transition const&) { return Answer(0); });
  BringUp({"arm"});
  // "ghost" was not given to Init, so this call creates its state entry but no client through
  // which an action could reach it.
  node->SetModuleState("ghost", pp::SmState_INACTIVE);
  EXPECT_TRUE(WaitForState("ghost", pp::SmState_INACTIVE));

  EXPECT_EQ(Execute(kActivate, ""), pp::CommonState_SUCCESS);
  EXPECT_TRUE(WaitForState("arm", pp::SmState_ACTIVE));
  // Read after "arm" has become ACTIVE, so the request for the empty pattern has been carried out
  // by now, and an untouched "ghost" is not just one whose turn is still to come.
  auto ghost = Module("ghost");
  EXPECT_EQ(ghost.state(), pp::SmState_INACTIVE);
  EXPECT_FALSE(ghost.has_last_action());
  EXPECT_EQ(node->action_clients.count("ghost"), 0u);
}

TEST_F(NodeLifecycleTest, PublishesFromStartUntilShutdownAndNotAfterARestart) {
  Init({"arm"}, 1ms);
  EXPECT_EQ(watcher.Count(), 0u) << "Init publishes nothing";
  Start();
  auto first = watcher.WaitFor([](auto const&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data().node_name(), kNodeName);
  EXPECT_EQ(first->data().module_states().at("arm").state(), pp::SmState_INITIALIZING);

  node->Shutdown();
  // Counted after Shutdown has returned, so a higher count at the end could only come from the
  // second Start.
  auto const published = watcher.Count();
  // Nothing sets the running flag again: the new loop ends at once.
  Start();
  node->Shutdown();
  EXPECT_EQ(watcher.Count(), published);
}

TEST_F(NodeLifecycleTest, ShutdownWithoutStartReturnsAtOnce) {
  Init({"arm"});
  node->Shutdown();
  EXPECT_EQ(watcher.Count(), 0u);
}

// A context that takes no more work drops the posted loop unrun; Shutdown
// must not wait for it.
TEST_F(NodeLifecycleTest, ShutdownReturnsWhenTheLoopWasNeverRun) {
  Init({"arm"});
  // End has to come before Start. In the other order the loop might already be running, and this
  // would become the ordinary shutdown case.
  node_module.End();
  Start();
  node->Shutdown();
  EXPECT_EQ(watcher.Count(), 0u);
}

TEST_F(NodeLifecycleTest, EmptyModuleSetStillServes) {
  BringUp({});
  auto state = watcher.WaitFor([](auto const&) { return true; });
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->data().module_states().empty());
  EXPECT_TRUE(node->action_clients.empty());
  // A pattern that selects no module is not an error, so even a node without modules answers
  // SUCCESS to a valid action once it is ready.
  EXPECT_EQ(Execute(kActivate, ""), pp::CommonState_SUCCESS);
  EXPECT_EQ(SendFallback(pp::SmFallback::Type_FALLBACK, ""), pp::CommonState_SUCCESS);
}

TEST_F(NodeLifecycleTest, ServiceNameCarriesTheApplicationName) {
  struct Case {
    std::string app;
    std::string service;
  };
  // With an empty application name the service keeps its bare name; with "cleaner" the name
  // follows after a slash.
  for (auto const& c : {Case{"", "pontix.protocol.SmNodeService"}, Case{"cleaner", "pontix.protocol.SmNodeService/cleaner"}}) {
    SCOPED_TRACE(c.app);
    host::Host local(NodeRuntimeOptions());
    auto& node_ctx = local.AddModule("node");
    // Set before Init, which registers the service under the name that holds at that moment.
    sys::config::SetEMAppName(c.app);
    Node local_node;
    {
      auto scope = node_ctx.Enter();
      local_node.Init(Node::Option{kNodeName, kPublisherExecutor, 2ms, kSwitchExecutor}, {});
    }
    // Reset right after Init so that the name does not leak into later cases and tests. The
    // lookups and calls below still use the longer name, which shows that the node does not read
    // the setting again.
    sys::config::SetEMAppName("");
    EXPECT_TRUE(local.Runtime().Rpc().HasService("pb:/" + c.service + "/ExecuteAction"));
    EXPECT_TRUE(local.Runtime().Rpc().HasService("pb:/" + c.service + "/ExecuteFallback"));
    // Without this step the node is not ready and the action below would be answered INVALID.
    local_node.AfterModulesStart();

    pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(local.Runtime().Rpc().Record()), c.service);
    pp::SmActionRequest req;
    req.mutable_action()->set_type(pp::SmAction::Type_ACTIVATE);
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    // The status code says whether the call reached the service, and the state in the response is
    // the node's own answer. A wrong service name would show in the code.
    EXPECT_EQ(proxy.ExecuteAction(ctx.NativeHandle(), req, rsp).Code(), 0u);
    EXPECT_EQ(rsp.state(), pp::CommonState_SUCCESS);
    local_node.Shutdown();
    local.Shutdown();
  }
}

// A pass that raises is reported and the loop keeps its period; Shutdown
// still returns.
TEST_F(NodeLifecycleTest, PublisherLoopSurvivesAFailingPass) {
  // The log sink runs on the thread that logs, while the test waits on its own, so the error count
  // needs the lock.
  std::mutex mutex;
  std::condition_variable cv;
  int errors = 0;
  host.Runtime().GetLogger().SetSink([&](kelvo::loopback::LogRecord const& r) {
    if (r.level != KELVO_LOG_LEVEL_ERROR) return;
    std::lock_guard lock(mutex);
    ++errors;
    cv.notify_all();
  });
  Init({"arm"}, 1ms);
  // A handle of another context: every publication raises.
  node->node_state_channel.context_id += 1000;
  Start();
  {
    std::unique_lock lock(mutex);
    // Three errors are awaited because a single one would also come from a loop that died on its
    // first failing pass.
    EXPECT_TRUE(cv.wait_for(lock, kGuard, [&] { return errors >= 3; }));
  }
  node->Shutdown();
  // The sink holds references to locals of this test, so it is removed before they go out of
  // scope.
  host.Runtime().GetLogger().SetSink({});
  EXPECT_EQ(watcher.Count(), 0u);
}

TEST_F(NodeLifecycleTest, InitWithoutThreadContextStopsTheProcess) {
  // In this style the death test child runs the test binary afresh instead of going on from a bare
  // fork, which matters because the fixture's process already has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike the other direct calls to Init, this one is made without entering a module scope, so
  // the calling thread has no context.
  EXPECT_DEATH(node->Init(Node::Option{kNodeName, kPublisherExecutor, 2ms, kSwitchExecutor}, {"arm"}),
               "Broken context !");
}

TEST_F(NodeLifecycleTest, InitReportsARefusedTopic) {
  // The topic is denied before Init because Init is where the node asks for its publisher.
  host.Runtime().Channels().DenyTopic(kTopic);
  auto scope = node_module.Enter();
  try {
    node->Init(Node::Option{kNodeName, kPublisherExecutor, 2ms, kSwitchExecutor}, {"arm"});
    // Without this line an Init that did not throw would let the test pass unnoticed.
    ADD_FAILURE() << "Init went through";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_EQ(e.message, "Get publisher for topic [/kelvoe/sm/node_state] failed.");
  }
}

using NodeActionTest = NodeFixture;

TEST_F(NodeActionTest, RefusedRequestsChangeNothing) {
  AddModule("arm").SetOnActivate([](Transition const&) { return Answer(0); });
  Init({"arm"});
  Start();
  // Not ready yet: the pattern is not even looked at.
  EXPECT_EQ(Execute(kActivate, "("), pp::CommonState_INVALID);
  // A valid pattern is refused as well, so the answer comes from the missing readiness and not
  // from the pattern.
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_INVALID);
  node->AfterModulesStart();

  struct Case {
    char const* what;
    int type;
    std::string pattern;
  };
  // Each case breaks one thing and keeps the rest valid. The sizes are 1 << 20 = 1,048,576 plain
  // characters, then 524,288 opening and as many closing parentheses, then 8192 of each, 16,384
  // characters in total. The groups are nested, so a parser that recurses per group would go that
  // deep.
  for (auto const& c : {Case{"undefined type", pp::SmAction::Type_UNDEFINED, "arm"}, Case{"unknown type", 9, "arm"},
                        Case{"malformed pattern", kActivate, "arm("}, Case{"bad class", kActivate, "[z-a]"},
                        Case{"1 MiB pattern", kActivate, std::string(1 << 20, 'a')},
                        Case{"1 MiB of groups", kActivate, std::string(1 << 19, '(') + std::string(1 << 19, ')')},
                        Case{"16 KiB of nested groups", kActivate, std::string(1 << 13, '(') + std::string(1 << 13, ')')}}) {
    // The failure message names the case and leaves out the pattern, which can be 1 MiB long.
    EXPECT_EQ(Execute(Action(c.type, c.pattern)), pp::CommonState_INVALID) << c.what;
  }
  // Fallbacks do not depend on readiness, but their pattern is checked just like an action's.
  EXPECT_EQ(SendFallback(pp::SmFallback::Type_FALLBACK, "arm("), pp::CommonState_INVALID);
  EXPECT_EQ(SendFallback(pp::SmFallback::Type_FALLBACK, std::string(1 << 20, 'a')), pp::CommonState_INVALID);
  // One look after the whole series is enough: a refused request that had been recorded would have
  // left a last action here.
  auto arm = Module("arm");
  EXPECT_EQ(arm.state(), pp::SmState_INACTIVE);
  EXPECT_FALSE(arm.has_last_action());

  // Still alive and serving.
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_SUCCESS);
  EXPECT_TRUE(WaitForState("arm", pp::SmState_ACTIVE));
}

// Patterns that make a backtracking matcher take exponential time in the
// name's length: against 30-character names each is answered, also with
// more such requests at once than the runtime has delivery threads, and the
// node goes on serving.
TEST_F(NodeActionTest, CatastrophicPatternsAreAnsweredAndTheNodeKeepsServing) {
  AddModule("arm").SetOnActivate([](Transition const&) { return Answer(0); });
  // The name itself is the hard input: "(a|a)*b" can consume 30 letters in 2^30 = 1,073,741,824
  // ways before a backtracking matcher gives up on the missing "b".
  std::string const as(30, 'a');
  std::string const mixed = "abcdefghijklmnopqrstuvwxyz0123";
  BringUp({"arm", as, mixed});
  // These patterns need a final "x" or "b". The names end in "m", "a" and "3", so none matches and
  // each request succeeds without switching a module.
  std::vector<std::string> const patterns = {"(.*)*x", "(a|a)*b", "(a*)*b"};
  {
    // The threads join when this block ends, so every answer is in before the checks below.
    std::vector<std::jthread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        // Eight clients share three patterns: clients 0, 3 and 6 send the first, 1, 4 and 7 the
        // second, 2 and 5 the third.
        auto const& pattern = patterns[c % patterns.size()];
        // The proxy's status is 4004 if the answer does not come in time.
        EXPECT_EQ(Execute(kActivate, pattern), pp::CommonState_SUCCESS) << pattern;
        EXPECT_EQ(SendFallback(pp::SmFallback::Type_FALLBACK, pattern), pp::CommonState_SUCCESS) << pattern;
      });
    }
  }
  EXPECT_FALSE(Module(as).has_last_action());
  EXPECT_FALSE(Module(mixed).has_last_action());
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_SUCCESS);
  EXPECT_TRUE(WaitForState("arm", pp::SmState_ACTIVE));
  // Without the final "b" the same construct does match the whole name of 30 letters, which proves
  // that the names really are compared. The action is recorded before the reply, so the next line
  // reads it without waiting.
  EXPECT_EQ(Execute(kActivate, "(a|a)*"), pp::CommonState_SUCCESS);
  EXPECT_EQ(Module(as).last_action().module_name_pattern(), "(a|a)*");
}

TEST_F(NodeActionTest, FallbackIsPassedOnBeforeTheNodeIsReady) {
  std::promise<Fallback> got;
  AddModule("arm").SetOnFallbackDone([&](Fallback const& f) { got.set_value(f); });
  // AfterModulesStart is left out on purpose: in this state an action is answered INVALID, but a
  // fallback must get through.
  Init({"arm"});
  EXPECT_EQ(SendFallback(pp::SmFallback::Type_FALLBACK_DONE, "", 42), pp::CommonState_SUCCESS);
  auto f = got.get_future();
  // The bounded wait turns a lost fallback into a failure instead of a hang, and the assertion
  // keeps get() below from blocking.
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(f.get().diag_code, 42);
}

TEST_F(NodeActionTest, PatternMustMatchTheWholeName) {
  std::set<std::string> const names{"arm", "arm2", "xarm", "camera"};
  struct Case {
    std::string pattern;
    std::set<std::string> switched;
  };
  // The bracket case has 1 + (limit - 6) + 5 characters, exactly the longest pattern allowed, and
  // must still be accepted. In the last case the counts multiply to 40 * 30 = 1200, above RE2's
  // repeat limit of 1000; "arm2" stays out because its digit is not in [a-z].
  for (auto const& c : {Case{"", names}, Case{"arm", {"arm"}}, Case{"arm.*", {"arm", "arm2"}},
                        Case{".*arm", {"arm", "xarm"}}, Case{"nobody", {}}, Case{"arm|camera", {"arm", "camera"}},
                        Case{"[" + std::string(kMaxModuleNamePatternSize - 6, 'x') + "]|arm", {"arm"}},
                        // Counts that multiply beyond RE2's own limit.
                        Case{"(?:[a-z]{1,40}){1,30}", {"arm", "xarm", "camera"}}}) {
    SCOPED_TRACE(c.pattern.substr(0, 20));
    // Each pattern gets a fresh host and node, because states and last actions left by one case
    // would spoil the next.
    host::Host local(NodeRuntimeOptions());
    auto& node_ctx = local.AddModule("node");
    std::vector<std::unique_ptr<sm::Context>> contexts;
    for (auto const& name : names) {
      // The scope lasts for one pass of the loop, so each state context is created inside the
      // module it serves.
      auto scope = local.AddModule(name).Enter();
      contexts.push_back(std::make_unique<sm::Context>(name));
      contexts.back()->SetOnActivate([](Transition const&) { return Answer(0); });
    }
    Node local_node;
    {
      auto scope = node_ctx.Enter();
      local_node.Init(Node::Option{kNodeName, kPublisherExecutor, 2ms, kSwitchExecutor}, names);
    }
    local_node.AfterModulesStart();
    pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(local.Runtime().Rpc().Record()));
    pp::SmActionRequest req;
    *req.mutable_action() = Action(kActivate, c.pattern);
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    ASSERT_EQ(proxy.ExecuteAction(ctx.NativeHandle(), req, rsp).Code(), 0u);
    EXPECT_EQ(rsp.state(), pp::CommonState_SUCCESS);
    // Matched modules are switching or done by the time the reply comes.
    auto lock = local_node.state_mutex.ScopedLock().Sync();
    for (auto const& name : names) {
      auto const& state = local_node.node_state.data().module_states().at(name);
      bool const matched = c.switched.count(name) != 0;
      // Compared with INACTIVE and not with ACTIVE, because a matched module may still be
      // ACTIVATING when the reply arrives.
      EXPECT_EQ(state.state() != pp::SmState_INACTIVE, matched) << name;
      EXPECT_EQ(state.has_last_action(), matched) << name;
    }
    // Released before the shutdown, since a switch still under way needs the node's state lock to
    // finish.
    lock.unlock();
    local.Shutdown();
  }
}

TEST_F(NodeActionTest, ModuleAnswerDecidesTheState) {
  AddModule("ok").SetOnActivate([](Transition const&) { return Answer(0, "fine"); });
  AddModule("seven").SetOnActivate([](Transition const&) { return Answer(7, "motor cold"); });
  AddModule("unset");  // serves, but no activate hook: default answer
  // "absent" has no module context at all: the call fails.
  BringUp({"ok", "seven", "unset", "absent"});

  // SUCCESS means that the switches were accepted and started; what the modules answer shows later
  // in their last results.
  EXPECT_EQ(Execute(kActivate, ""), pp::CommonState_SUCCESS);
  ASSERT_TRUE(Settle());

  struct Case {
    std::string name;
    pp::SmState state;
    bool has_value;
    int code;
    std::string message;
  };
  // The code alone does not decide: "ok" and "unset" both show 0, but only an answer that has a
  // value and code 0 leads to ACTIVE. A default answer and a failed call both leave a result
  // without a value, and the module goes back to INACTIVE.
  for (auto const& c : {Case{"ok", pp::SmState_ACTIVE, true, 0, "fine"},
                        Case{"seven", pp::SmState_INACTIVE, true, 7, "motor cold"},
                        Case{"unset", pp::SmState_INACTIVE, false, 0, ""},
                        Case{"absent", pp::SmState_INACTIVE, false, 0, ""}}) {
    auto m = Module(c.name);
    EXPECT_EQ(m.state(), c.state) << c.name;
    ASSERT_TRUE(m.has_last_result()) << c.name;
    EXPECT_EQ(m.last_result().has_value(), c.has_value) << c.name;
    EXPECT_EQ(m.last_result().code(), c.code) << c.name;
    EXPECT_EQ(m.last_result().message(), c.message) << c.name;
  }
}

TEST_F(NodeActionTest, FailedDeactivationKeepsTheModuleActive) {
  auto& arm = AddModule("arm");
  arm.SetOnActivate([](Transition const&) { return Answer(0); });
  arm.SetOnDeactivate([](Transition const&) { return Answer(3, "holding a part"); });
  BringUp({"arm"});
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_SUCCESS);
  ASSERT_TRUE(WaitForState("arm", pp::SmState_ACTIVE));
  EXPECT_EQ(Execute(kDeactivate, "arm"), pp::CommonState_SUCCESS);
  ASSERT_TRUE(Settle());
  auto m = Module("arm");
  // A failed switch returns the module to the state it came from, here ACTIVE, while the refused
  // action and its code 3 stay on record.
  EXPECT_EQ(m.state(), pp::SmState_ACTIVE);
  EXPECT_EQ(m.last_action().type(), pp::SmAction::Type_DEACTIVATE);
  EXPECT_EQ(m.last_result().code(), 3);
}

TEST_F(NodeActionTest, ActionForModulesAlreadyThereOnlyRecordsIt) {
  std::atomic<int> calls{0};
  AddModule("arm").SetOnActivate([&](Transition const&) {
    ++calls;
    return Answer(0, "first");
  });
  BringUp({"arm"});
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_SUCCESS);
  ASSERT_TRUE(WaitForState("arm", pp::SmState_ACTIVE));

  // The differing parameter makes the two actions distinguishable: the record must show "second",
  // while the result message must still be "first".
  auto again = Action(kActivate, "arm");
  again.set_parameter("second");
  EXPECT_EQ(Execute(again), pp::CommonState_SUCCESS);
  // Matches no module, so it succeeds and must not replace the last action of "arm" either.
  EXPECT_EQ(Execute(kDeactivate, "nobody"), pp::CommonState_SUCCESS);
  ASSERT_TRUE(Settle());
  auto m = Module("arm");
  EXPECT_EQ(m.state(), pp::SmState_ACTIVE);
  EXPECT_EQ(m.last_action().parameter(), "second");
  EXPECT_EQ(m.last_result().message(), "first");
  EXPECT_EQ(calls.load(), 1);
}

// While "arm" switches, any action that matches it is refused whole: the
// other matched module keeps its state and last action.
TEST_F(NodeActionTest, ASwitchingModuleFailsTheWholeRequest) {
  // Holds the activate hook until Open, which keeps "arm" in ACTIVATING for as long as the checks
  // need.
  Gate gate;
  AddModule("arm").SetOnActivate([&](Transition const&) {
    gate.Pass();
    return Answer(0);
  });
  AddModule("camera").SetOnActivate([](Transition const&) { return Answer(0); });
  BringUp({"arm", "camera"});

  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_SUCCESS);
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(Module("arm").state(), pp::SmState_ACTIVATING);

  // "camera" is named both before and after "arm", and also matched by the empty pattern. A node
  // that updated modules one by one until it met the switching one could leave a trace on
  // "camera".
  for (auto const& pattern : {"", "arm", "camera|arm", "arm|camera"}) {
    // FAILURE tells a busy module apart from INVALID, the answer to a malformed request or a node
    // that is not ready.
    EXPECT_EQ(Execute(kActivate, pattern), pp::CommonState_FAILURE) << pattern;
    EXPECT_EQ(Execute(kDeactivate, pattern), pp::CommonState_FAILURE) << pattern;
  }
  auto camera = Module("camera");
  EXPECT_EQ(camera.state(), pp::SmState_INACTIVE);
  EXPECT_FALSE(camera.has_last_action());
  // The refused deactivations did not reach the switching module either.
  auto arm = Module("arm");
  EXPECT_EQ(arm.state(), pp::SmState_ACTIVATING);
  EXPECT_EQ(arm.last_action().type(), pp::SmAction::Type_ACTIVATE);

  gate.Open();
  ASSERT_TRUE(WaitForState("arm", pp::SmState_ACTIVE));
  // With "arm" settled the same empty pattern is accepted: "arm" is already ACTIVE, and "camera"
  // is the one that switches.
  EXPECT_EQ(Execute(kActivate, ""), pp::CommonState_SUCCESS);
  ASSERT_TRUE(WaitForState("camera", pp::SmState_ACTIVE));
}

TEST_F(NodeActionTest, ModuleShutingDownDuringItsSwitchStaysSoAndKeepsTheResult) {
  Gate gate;
  AddModule("arm").SetOnActivate([&](Transition const&) {
    gate.Pass();
    return Answer(0, "late");
  });
  BringUp({"arm"});
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_SUCCESS);
  ASSERT_TRUE(gate.WaitEntered());

  // Moves "arm" from ACTIVATING to SHUTINGDOWN while its hook is still held at the gate.
  node->BeforeModulesShutdown();
  // INVALID and not FAILURE, because ready has been cleared and readiness is checked before the
  // module states.
  EXPECT_EQ(Execute(kActivate, "arm"), pp::CommonState_INVALID);
  gate.Open();
  // Waits for the result message and not for the state, since SHUTINGDOWN was already set before
  // the hook returned.
  auto published = watcher.WaitFor([](pp::SmNodeStateChannel const& s) {
    return s.data().module_states().at("arm").last_result().message() == "late";
  });
  ASSERT_TRUE(published);
  auto const& arm = published->data().module_states().at("arm");
  EXPECT_EQ(arm.state(), pp::SmState_SHUTINGDOWN);
  EXPECT_TRUE(arm.last_result().has_value());
}

// Only BeforeModulesShutdown may move a switching module; any other state
// at completion is a broken invariant and stops the process.
TEST_F(NodeActionTest, StateChangedUnderARunningSwitchStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gate gate;
  AddModule("arm").SetOnActivate([&](Transition const&) {
    gate.Pass();
    return Answer(0);
  });
  BringUp({"arm"});
  // The statement runs in the child process. The wait for the gate makes sure the switch is under
  // way before its state is replaced, so on completion the node finds INACTIVE where ACTIVATING or
  // SHUTINGDOWN is allowed.
  EXPECT_DEATH(
      {
        Execute(kActivate, "arm");
        gate.WaitEntered();
        node->SetModuleState("arm", pp::SmState_INACTIVE);
        gate.Open();
        node.reset();  // waits for the switch, which does not come back
      },
      "never reach here");
}

TEST_F(NodeActionTest, PublishedRecordCarriesActionAndResult) {
  // The parameter is put into the answer, so the message "ready for pick" proves both that it
  // reached the module and that the answer came back.
  AddModule("arm").SetOnActivate([](Transition const& t) { return Answer(0, "ready for " + t.parameter); });
  BringUp({"arm"});
  auto action = Action(kActivate, "arm");
  action.set_previous_state("INACTIVE");
  action.set_next_state("ACTIVE");
  action.set_parameter("pick");
  auto const before = std::chrono::system_clock::now();
  EXPECT_EQ(Execute(action), pp::CommonState_SUCCESS);

  // Records published before the switch ended are skipped; the first one that shows ACTIVE must
  // already hold the result.
  auto published = watcher.WaitFor([](pp::SmNodeStateChannel const& s) {
    return s.data().module_states().at("arm").state() == pp::SmState_ACTIVE;
  });
  ASSERT_TRUE(published);
  EXPECT_EQ(published->data().node_name(), kNodeName);
  EXPECT_LT(published->header().timestamp().nanos(), 1'000'000'000);
  EXPECT_GE(published->header().timestamp().nanos(), 0);
  // Both sides are whole seconds: if before is 12.9 s it counts as 12, so a record stamped in the
  // same second passes.
  EXPECT_GE(published->header().timestamp().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  auto const& arm = published->data().module_states().at("arm");
  // Comparing the serialized form covers every field of the action at once, including the two
  // state names, which are carried along as sent.
  EXPECT_EQ(arm.last_action().SerializeAsString(), action.SerializeAsString());
  EXPECT_TRUE(arm.last_result().has_value());
  EXPECT_EQ(arm.last_result().code(), 0);
  EXPECT_EQ(arm.last_result().message(), "ready for pick");
  EXPECT_FALSE(arm.has_last_fallback());
}

TEST_F(NodeActionTest, FallbacksReachModulesOneAfterAnother) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (auto const& name : {"arm", "camera", "gripper"}) {
    AddModule(name).SetOnFallback([&](Fallback const& f) {
      EXPECT_EQ(f.parameter, "collision");
      // Counts the hooks running at this moment, this one included: 1 when alone, 2 when another
      // module's call overlaps.
      int const now = ++inside;
      most = std::max(most.load(), now);
      // Long enough for an overlapping call to show.
      std::this_thread::sleep_for(5ms);
      --inside;
      ++done;
    });
  }
  // "absent" has no context, so its call fails; that must neither keep the fallback from the other
  // three nor change the SUCCESS answer.
  BringUp({"arm", "camera", "gripper", "absent"});
  pp::SmNodeServiceSyncProxy proxy(Rpc());
  // No module name pattern is set, and the empty one selects every module.
  pp::SmFallbackRequest req;
  req.mutable_fallback()->set_type(pp::SmFallback::Type_FALLBACK);
  req.mutable_fallback()->set_parameter("collision");
  pp::CommonResponse rsp;
  kelvo::rpc::Context ctx;
  ASSERT_EQ(proxy.ExecuteFallback(ctx.NativeHandle(), req, rsp).Code(), 0u);
  EXPECT_EQ(rsp.state(), pp::CommonState_SUCCESS);
  // Read without waiting: the reply to a fallback comes after the modules have answered, unlike
  // the reply to an action, which may come while they are still switching.
  EXPECT_EQ(done.load(), 3) << "replied before every module had answered";
  EXPECT_EQ(most.load(), 1);
  // A fallback is passed on without moving a module, so the states remain those of a node just
  // brought up.
  for (auto const& name : {"arm", "camera", "gripper"}) EXPECT_EQ(Module(name).state(), pp::SmState_INACTIVE);
}

}  // namespace
}  // namespace kelvoe::sm::test
