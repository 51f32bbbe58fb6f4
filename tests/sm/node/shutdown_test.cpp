// Ending a node while it is busy: Shutdown waits only for the publisher
// loop, destruction waits for the work already using the node and answers
// later requests without it, and ending the node's core context ends the
// loop, in either order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node_fixture.h"

namespace kelvoe::sm::test {
namespace {

constexpr auto kHour = std::chrono::hours(1);
constexpr int kActivate = pp::SmAction::Type_ACTIVATE;

// Requests sent without waiting for their answers, through the generated
// Async proxy. Every answer is counted per request.
class Flood {
 public:
  explicit Flood(kelvo::rpc::RpcHandleRef rpc) : proxy_(rpc) {}

  ~Flood() {
    // A request the runtime still holds refers to its entry.
    EXPECT_TRUE(WaitAllAnswered()) << Sent() - Answered() << " requests never answered";
  }

  // Sends an ExecuteAction (even `n`) or an ExecuteFallback (odd `n`) for
  // every module; returns at once.
  void Send(int n) {
    Call* call;
    {
      std::lock_guard lock(mutex_);
      call = &calls_.emplace_back();
    }
    auto done = [this, call](kelvo::rpc::Status status) {
      std::lock_guard lock(mutex_);
      if (call->answers++ == 0) {
        ++answered_;
        if (status.Code() != 0) ++failed_;
        if (call->rsp.state() == pp::CommonState_UNKNOWN) ++unknown_;
      }
      cv_.notify_all();
    };
    if (n % 2 == 0) {
      call->action.mutable_action()->set_type(n % 4 == 0 ? pp::SmAction::Type_ACTIVATE : pp::SmAction::Type_DEACTIVATE);
      proxy_.ExecuteAction(nullptr, call->action, call->rsp, std::move(done));
    } else {
      call->fallback.mutable_fallback()->set_type(pp::SmFallback::Type_FALLBACK);
      proxy_.ExecuteFallback(nullptr, call->fallback, call->rsp, std::move(done));
    }
  }

  bool WaitAnswered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return answered_ >= n; });
  }

  bool WaitAllAnswered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return answered_ == calls_.size(); });
  }

  std::size_t Sent() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::size_t Answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // Requests answered more than once.
  std::size_t Repeated() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto const& c : calls_) n += c.answers > 1 ? 1 : 0;
    return n;
  }
  // Answered with a status other than 0.
  std::size_t Failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // Answered with status 0 and a reply that no handler wrote.
  std::size_t Unknown() {
    std::lock_guard lock(mutex_);
    return unknown_;
  }

 private:
  struct Call {
    pp::SmActionRequest action;
    pp::SmFallbackRequest fallback;
    pp::CommonResponse rsp;
    int answers = 0;  // guarded by mutex_
  };

  pp::SmNodeServiceAsyncProxy proxy_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Call> calls_;  // stable addresses; guarded by mutex_
  std::size_t answered_ = 0;
  std::size_t failed_ = 0;
  std::size_t unknown_ = 0;
};

// Threads that keep sending until stopped, paced so that the queue stays
// small while nothing is answered.
class Senders {
 public:
  Senders(Flood& flood, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([&flood, t](std::stop_token stop) {
        for (int n = t; !stop.stop_requested(); n += 2) {
          flood.Send(n);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// Opens the gates on every way out of a test, so that no hook waits for the
// guard time.
struct OpenOnExit {
  std::vector<Gate*> gates;
  ~OpenOnExit() {
    for (auto* gate : gates) gate->Open();
  }
};

using NodeShutdownTest = NodeFixture;

// Shutdown returns while module calls are held at a gate, so it cannot have
// waited for the switches and fallbacks that wait for them. Destroying the
// node then waits for those, and every request, before, during and after,
// gets exactly one answer.
TEST_F(NodeShutdownTest, ShutdownAndDestructionUnderAFloodAnswerEveryRequestOnce) {
  Gate switches;
  Gate fallbacks;
  std::set<std::string> const names{"arm", "camera", "gripper"};
  for (auto const& name : names) {
    auto& module = AddModule(name);
    module.SetOnActivate([&](Transition const&) {
      switches.Pass();
      return Answer(0);
    });
    module.SetOnDeactivate([&](Transition const&) {
      switches.Pass();
      return Answer(0);
    });
    module.SetOnFallback([&](Fallback const&) { fallbacks.Pass(); });
  }
  BringUp(names);
  Flood flood(Rpc());
  // Before the flood waits for its answers.
  OpenOnExit open_on_exit{{&switches, &fallbacks}};
  // One switch per module, each held at the gate (three delivery threads).
  EXPECT_EQ(Execute(kActivate, ""), pp::CommonState_SUCCESS);
  ASSERT_TRUE(switches.WaitEntered(static_cast<int>(names.size())));
  {
    Senders senders(flood, 2);
    ASSERT_TRUE(fallbacks.WaitEntered());

    auto shutdown = std::async(std::launch::async, [&] { node->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready);

    auto destroy = std::async(std::launch::async, [&] { node.reset(); });
    // Waits for the calls at the gates (this cannot time out unless it does
    // not wait).
    EXPECT_EQ(destroy.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    switches.Open();
    fallbacks.Open();
    ASSERT_EQ(destroy.wait_for(kGuard), std::future_status::ready);

    // Every request so far and 50 sent to the node that is gone.
    ASSERT_TRUE(flood.WaitAnswered(flood.Sent() + 50));
  }
  ASSERT_TRUE(flood.WaitAllAnswered());
  EXPECT_EQ(flood.Repeated(), 0u);
  EXPECT_EQ(flood.Failed(), 0u);
  // Answered without the node, which would have set a state.
  EXPECT_GT(flood.Unknown(), 0u);
}

// A fallback for eight modules, destroyed at its first module call: the
// destructor waits for that call, no other module gets the notice, and the
// request is answered once, as a sequence whose remaining calls failed.
TEST_F(NodeShutdownTest, DestructionDuringAFallbackWaitsOnlyForTheCallUnderWay) {
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_during_call{false};
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) names.insert("module_" + std::to_string(i));
  for (auto const& name : names) {
    AddModule(name).SetOnFallback([&](Fallback const&) {
      ++calls;
      gate.Pass();
      if (destroyed) destroyed_during_call = true;
    });
  }
  Init(names);
  Start();
  OpenOnExit open_on_exit{{&gate}};

  std::atomic<int> answers{0};
  std::promise<std::uint32_t> answered;
  pp::SmFallbackRequest req;
  req.mutable_fallback()->set_type(pp::SmFallback::Type_FALLBACK);
  pp::CommonResponse rsp;
  pp::SmNodeServiceAsyncProxy proxy(Rpc());
  proxy.ExecuteFallback(nullptr, req, rsp, [&](kelvo::rpc::Status status) {
    if (answers++ == 0) answered.set_value(status.Code());
  });
  ASSERT_TRUE(gate.WaitEntered());

  auto destroy = std::async(std::launch::async, [&] {
    node.reset();
    destroyed = true;
  });
  // The node is not ready: it refuses actions itself, and once its
  // destruction has begun they are answered without it.
  while (Execute(kActivate, "") != pp::CommonState_UNKNOWN) {
  }
  gate.Open();
  ASSERT_EQ(destroy.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(destroyed_during_call);
  EXPECT_EQ(calls.load(), 1);

  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(answer.get(), 0u);
  EXPECT_EQ(rsp.state(), pp::CommonState_SUCCESS);
  EXPECT_EQ(answers.load(), 1);
}

using NodeHostShutdownTest = NodeFixture;

// The loop sleeps for an hour: only the stop of its scope can end it.
TEST_F(NodeHostShutdownTest, EndingTheContextOfAnIdleNodeEndsItsLoop) {
  AddModule("arm");
  Init({"arm"}, kHour);
  Start();
  // The only publication before the pause.
  ASSERT_TRUE(watcher.WaitForCount(1));

  auto host_down = std::async(std::launch::async, [&] { host.Shutdown(); });
  ASSERT_EQ(host_down.wait_for(kGuard), std::future_status::ready);
  auto node_down = std::async(std::launch::async, [&] { node->Shutdown(); });
  ASSERT_EQ(node_down.wait_for(kGuard), std::future_status::ready);
  node.reset();
}

// The other order: the node is shut down first, then the host ends the
// context.
TEST_F(NodeHostShutdownTest, ShutdownThenEndingTheContextIsBounded) {
  AddModule("arm");
  Init({"arm"}, 2ms);
  Start();
  ASSERT_TRUE(watcher.WaitFor([](auto const&) { return true; }));
  node->Shutdown();
  auto host_down = std::async(std::launch::async, [&] { host.Shutdown(); });
  ASSERT_EQ(host_down.wait_for(kGuard), std::future_status::ready);
  node.reset();
}

// Modules that take a while for every call, requests coming all the time:
// the host ends every context and the runtime, and every request still gets
// one answer (from the node, or the runtime's refusal once it is down).
TEST_F(NodeHostShutdownTest, EndingTheContextsUnderLoadIsBoundedAndAnswersEveryRequest) {
  std::set<std::string> const names{"arm", "camera"};
  for (auto const& name : names) {
    auto& module = AddModule(name);
    auto slow = [](Transition const&) {
      std::this_thread::sleep_for(2ms);
      return Answer(0);
    };
    module.SetOnActivate(slow);
    module.SetOnDeactivate(slow);
    module.SetOnFallback([](Fallback const&) { std::this_thread::sleep_for(2ms); });
  }
  // Absent and ending modules log on every call.
  host.Runtime().GetLogger().SetLevel(KELVO_LOG_LEVEL_FATAL);
  Init(names, kHour);
  Start();
  node->BeforeModulesStart();
  node->AfterModulesStart();
  Flood flood(Rpc());
  {
    Senders senders(flood, 2);
    ASSERT_TRUE(flood.WaitAnswered(20));
    auto host_down = std::async(std::launch::async, [&] { host.Shutdown(); });
    ASSERT_EQ(host_down.wait_for(kGuard), std::future_status::ready);
  }
  auto node_down = std::async(std::launch::async, [&] { node->Shutdown(); });
  ASSERT_EQ(node_down.wait_for(kGuard), std::future_status::ready);
  auto destroy = std::async(std::launch::async, [&] { node.reset(); });
  ASSERT_EQ(destroy.wait_for(kGuard), std::future_status::ready);
  ASSERT_TRUE(flood.WaitAllAnswered());
  EXPECT_EQ(flood.Repeated(), 0u);
}

}  // namespace
}  // namespace kelvoe::sm::test
