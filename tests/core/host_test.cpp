#include "kelvoe/host/host.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unifex/inplace_stop_token.hpp>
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

// Keeps the calling thread, and the threads it starts meanwhile, on at most
// `cores` of the CPUs it may use now; puts the old set back when gone.
class PinnedToCores {
 public:
  explicit PinnedToCores(int cores) {
    CPU_ZERO(&saved_);
    saved_ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    if (!saved_ok_) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE && count_ < cores; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &set);
      ++count_;
    }
    if (sched_setaffinity(0, sizeof(set), &set) != 0) count_ = 0;
  }
  ~PinnedToCores() {
    if (saved_ok_) (void)sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  PinnedToCores(PinnedToCores const&) = delete;
  PinnedToCores& operator=(PinnedToCores const&) = delete;

  // The number of CPUs kept to, 0 when pinning failed.
  int Count() const noexcept { return count_; }

 private:
  cpu_set_t saved_;
  bool saved_ok_ = false;
  int count_ = 0;
};

// A timer can fire while the sleep is still being armed on the thread that
// started it, the more often the fewer cores the threads share. Wherever the
// sleep started, the task resumes on its own executor, or on the host's timer
// thread when it has none; and many sleeps in a row on a single-thread
// executor, started on that very thread, keep it.
TEST(HostTest, SleepResumesOnItsExecutorEvenWhenTheTimerFiresWhileArming) {
  constexpr int kRounds = 2000;
  struct Case {
    char const* executor;  // resolved in the module; null: none
    char const* resumes_on;
  };
  constexpr Case kCases[] = {{"worker", "worker"}, {nullptr, "kelvoe.host.timer"}};
  for (int cores : {1, 2}) {
    for (auto const& c : kCases) {
      PinnedToCores pinned(cores);
      ASSERT_GT(pinned.Count(), 0);
      SCOPED_TRACE(std::string(c.executor ? c.executor : "no executor") + " on " + std::to_string(pinned.Count()) +
                   " core(s)");
      // Made after the pinning, so that its threads share those cores.
      Host host(WithWorker());
      auto& module = host.AddModule("m");
      res::Executor executor;
      if (c.executor != nullptr) {
        executor.name = c.executor;
        executor = module.Context()->exe(executor).executor;
      }
      auto const* expected = host.Runtime().FindExecutor(c.resumes_on);
      ASSERT_NE(expected, nullptr);

      int elsewhere = 0;
      {
        auto scope = module.Enter(executor);
        auto sleep_once = [&]() -> co::Task<bool> {
          co_await ctx::Sleep(0ns);
          co_return expected->IsCurrent();
        };
        // Each sleep starts here, on the test's thread.
        for (int i = 0; i < kRounds; ++i) elsewhere += sleep_once().Sync() ? 0 : 1;
      }
      EXPECT_EQ(elsewhere, 0) << "resumptions elsewhere in " << kRounds;

      if (c.executor == nullptr) continue;
      // The sleeps start on the executor's own thread, the only one that can
      // run the timer's task.
      std::promise<int> result;
      auto sleep_in_a_row = [&]() -> co::Task<void> {
        int off = 0;
        for (int i = 0; i < kRounds; ++i) {
          co_await ctx::Sleep(0ns);
          off += expected->IsCurrent() ? 0 : 1;
        }
        result.set_value(off);
      };
      module.Execute(c.executor, [&] { module.Context()->scope.spawn(sleep_in_a_row()); });
      EXPECT_EQ(result.get_future().get(), 0) << "resumptions elsewhere in " << kRounds << " in a row";
    }
  }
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

// Ending the context asks its tasks to stop: a task in a long Sleep ends at
// once (as done, the rest of its body skipped), and Shutdown returns once its
// frame is gone.
TEST(HostTest, ShutdownEndsSleepingTasksWaitsForThemAndDropsLaterOnes) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  std::atomic<bool> finished{false};
  std::atomic<bool> ended{false};
  std::promise<void> spawned;
  auto sleeper = [&]() -> co::Task<void> {
    struct OnEnd {
      std::atomic<bool>& ended;
      ~OnEnd() { ended = true; }
    } on_end{ended};
    co_await ctx::Sleep(std::chrono::hours(1));
    finished = true;
  };
  module.Execute("worker", [&] {
    module.Context()->scope.spawn(sleeper());
    spawned.set_value();
  });
  spawned.get_future().wait();
  host.Shutdown();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(finished);

  bool ran = false;
  auto late = [&]() -> co::Task<void> {
    ran = true;
    co_return;
  };
  module.Context()->scope.spawn(late());
  EXPECT_FALSE(ran);
}

// A receiver with a stop source of its own.
struct StoppableReceiver {
  Outcome* out;
  unifex::inplace_stop_source* source;
  void set_value() && noexcept { ++out->values; }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept { ++out->dones; }
  unifex::inplace_stop_token get_stop_token() const noexcept { return source->get_token(); }
};

TEST(HostTest, SleepEndsAsDoneWhenItsTaskIsAskedToStop) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  auto scope = module.Enter();
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stop requested before the sleep" : "stop requested during the sleep");
    unifex::inplace_stop_source source;
    if (stop_first) source.request_stop();
    Outcome outcome;
    bool resumed = false;
    auto task = [&]() -> co::Task<void> {
      co_await ctx::Sleep(std::chrono::hours(1));
      resumed = true;
    };
    auto op = unifex::connect(task(), StoppableReceiver{&outcome, &source});
    unifex::start(op);
    if (!stop_first) {
      EXPECT_EQ(outcome.dones, 0);
      // The done completion runs inside request_stop, on this thread.
      source.request_stop();
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(outcome.values, 0);
    EXPECT_EQ(outcome.dones, 1);
  }
}

// Timers and stop requests that fire at the same moment, from different
// threads: each sleep completes exactly once, one way or the other.
TEST(HostTest, SleepRacingAStopCompletesOnce) {
  Host host(WithWorker());
  auto& module = host.AddModule("m");
  auto scope = module.Enter();
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    unifex::inplace_stop_source source;
    std::atomic<int> completions{0};
    std::promise<void> completed;
    struct Receiver {
      std::atomic<int>* completions;
      std::promise<void>* completed;
      unifex::inplace_stop_source* source;
      void Done() noexcept {
        if (completions->fetch_add(1) == 0) completed->set_value();
      }
      void set_value() && noexcept { Done(); }
      void set_error(std::exception_ptr) && noexcept { Done(); }
      void set_done() && noexcept { Done(); }
      unifex::inplace_stop_token get_stop_token() const noexcept { return source->get_token(); }
    };
    auto task = [](int us) -> co::Task<void> { co_await ctx::Sleep(std::chrono::microseconds(us)); };
    auto op = unifex::connect(task(round % 50), Receiver{&completions, &completed, &source});
    unifex::start(op);
    std::thread stopper([&] { source.request_stop(); });
    completed.get_future().wait();
    stopper.join();
    // The timer's executor runs in order: past this, a timer that completed
    // the sleep has left it.
    std::promise<void> drained;
    module.Execute("kelvoe.host.timer", [&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(completions.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvoe::host
