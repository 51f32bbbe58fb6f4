#include "kelvoe/host/host.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unifex/sender_concepts.hpp>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/executor.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/ctx/ctx.h"

namespace kelvoe::host {
namespace {

using namespace std::chrono_literals;
using core::details::g_thread_ctx;
using ::testing::ElementsAre;

kelvo::loopback::RuntimeOptions WithWorker() {
  kelvo::loopback::RuntimeOptions options;
  options.executors.push_back({"worker", kelvo::loopback::ExecutorKind::kSingleThread, 1});
  return options;
}

TEST(HostTest, ModulesHaveTheirOwnContextsAndIds) {
  Host host;
  auto& a = host.AddModule("a");
  auto& b = host.AddModule("b");
  auto& c = host.AddModule("c");
  EXPECT_NE(a.Context()->id, b.Context()->id);
  EXPECT_NE(b.Context()->id, c.Context()->id);
  EXPECT_NE(a.Context()->id, c.Context()->id);

  {
    auto scope = b.Enter();
    EXPECT_EQ(core::details::ExpectContext(), b.Context());
    auto thread = a.Thread([&] { EXPECT_EQ(ctx::init::GetCorePtr(), a.Context()); });
  }
  EXPECT_TRUE(g_thread_ctx.ctx.expired());
}

TEST(HostTest, ExecutorsResolveByNameWithinTheCallersModule) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  auto scope = module.Enter();

  ctx::Executor worker = ctx::init::Executor("worker");
  EXPECT_EQ(worker.name, "worker");
  EXPECT_EQ(worker.context_id, module.Context()->id);
  EXPECT_TRUE(worker.IsSet());

  auto op = ctx::exe(ctx::Executor("worker"));
  EXPECT_EQ(op.executor.index, worker.index);
  EXPECT_EQ(core::Context::OpExe::GetRawRef(op), host.Runtime().GetExecutor("worker"));

  try {
    (void)ctx::init::Executor("nowhere");
    ADD_FAILURE() << "unknown executor resolved";
  } catch (kelvo::common::util::KelvoException const& e) {
    EXPECT_EQ(std::string(e.what()), "Executor [nowhere] not found in context [" +
                                         std::to_string(module.Context()->id) + "].");
  }
}

struct Seen {
  bool on_worker = false;
  std::shared_ptr<core::Context> ctx;
  std::string exe;
};

Seen Look(kelvo::loopback::Runtime& runtime) {
  return Seen{runtime.FindExecutor("worker")->IsCurrent(), g_thread_ctx.ctx.lock(), g_thread_ctx.exe.name};
}

TEST(HostTest, SleepResumesOnTheTasksExecutorAfterTheDelay) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  std::promise<Seen> woke;
  auto task = [&]() -> co::Task<void> {
    auto const start = std::chrono::steady_clock::now();
    co_await ctx::Sleep(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    woke.set_value(Look(host.Runtime()));
  };
  module.Execute("worker", [&] { module.Context()->scope.spawn(task()); });
  Seen seen = woke.get_future().get();
  host.Shutdown();
  EXPECT_TRUE(seen.on_worker);
  EXPECT_EQ(seen.ctx, module.Context());
  EXPECT_EQ(seen.exe, "worker");
}

TEST(HostTest, SleepWithoutExecutorCompletesOnTheHostsTimerThread) {
  Host host;
  auto& module = host.AddModule("m");
  auto scope = module.Enter();
  auto const caller = std::this_thread::get_id();
  auto task = [&]() -> co::Task<std::thread::id> {
    co_await ctx::Sleep(0ns);
    EXPECT_EQ(g_thread_ctx.ctx.lock(), module.Context());
    co_return std::this_thread::get_id();
  };
  EXPECT_NE(task().Sync(), caller);
}

TEST(HostTest, YieldLetsQueuedWorkRunFirst) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  std::vector<std::string> order;  // only touched on the single worker thread
  std::promise<void> done;
  auto task = [&]() -> co::Task<void> {
    order.push_back("task before yield");
    module.Execute("worker", [&] { order.push_back("queued work"); });
    co_await ctx::Yield();
    order.push_back("task after yield");
    EXPECT_TRUE(host.Runtime().FindExecutor("worker")->IsCurrent());
    done.set_value();
  };
  module.Execute("worker", [&] { module.Context()->scope.spawn(task()); });
  done.get_future().get();
  host.Shutdown();
  EXPECT_THAT(order, ElementsAre("task before yield", "queued work", "task after yield"));
}

TEST(HostTest, YieldWithoutExecutorContinuesOnTheSameThread) {
  Host host;
  auto& module = host.AddModule("m");
  auto scope = module.Enter();
  auto task = []() -> co::Task<std::thread::id> {
    co_await ctx::Yield();
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(task().Sync(), std::this_thread::get_id());
}

// Records how a connected task ended.
struct Outcome {
  int values = 0;
  int dones = 0;
};

struct OutcomeReceiver {
  Outcome* out;
  void set_value() && noexcept { ++out->values; }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept { ++out->dones; }
};

TEST(HostTest, YieldOnAStoppedExecutorEndsTheTaskAsDone) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  res::Executor worker;
  worker.name = "worker";
  auto scope = module.Enter(module.Context()->exe(worker).executor);
  host.Runtime().FindExecutor("worker")->Stop();

  bool resumed = false;
  auto task = [&]() -> co::Task<void> {
    co_await ctx::Yield();
    resumed = true;
  };
  // The stopped executor drops the resumption at once: the task must end
  // rather than stay suspended with nobody to resume it.
  Outcome outcome;
  auto op = unifex::connect(task(), OutcomeReceiver{&outcome});
  unifex::start(op);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(outcome.values, 0);
  EXPECT_EQ(outcome.dones, 1);
}

TEST(HostTest, ShutdownWaitsForTasksInTheScopeAndDropsLaterOnes) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  std::atomic<bool> finished{false};
  std::promise<void> spawned;
  auto sleeper = [&]() -> co::Task<void> {
    co_await ctx::Sleep(20ms);
    finished = true;
  };
  module.Execute("worker", [&] {
    module.Context()->scope.spawn(sleeper());
    spawned.set_value();
  });
  spawned.get_future().wait();
  host.Shutdown();
  EXPECT_TRUE(finished);

  bool ran = false;
  auto late = [&]() -> co::Task<void> {
    ran = true;
    co_return;
  };
  module.Context()->scope.spawn(late());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelvoe::host
