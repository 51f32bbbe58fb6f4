/*
 * Checks what a unifex::async_scope does with work spawned while it is open, after a stop request
 * and after cleanup. Tasks carry a probe that counts the destruction of their frame, and a
 * separate counter or flag shows how far the body got, so dropped work can be told from work that
 * ran. A table drives the basic outcomes; the other tests cover stopping suspended work, cleanup
 * waiting for another thread, a schedule that throws, and spawns racing with cleanup.
 */
#include <unifex/async_scope.hpp>
#include <unifex/inline_scheduler.hpp>
#include <unifex/scheduler_concepts.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>
#include <unifex/then.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/thread_executor.h"

namespace {

using unifex::async_scope;
using unifex::task;

// Lives in a task's frame: tells when the frame is gone.
struct FrameProbe {
  std::atomic<int>* freed;
  explicit FrameProbe(std::atomic<int>* f) : freed(f) {}
  // The source gives up its pointer, so a probe moved several times on its way into a frame still
  // counts once.
  FrameProbe(FrameProbe&& o) noexcept : freed(std::exchange(o.freed, nullptr)) {}
  ~FrameProbe() {
    if (freed != nullptr) {
      freed->fetch_add(1);
    }
  }
};


// The probe is taken by value so that it is stored in the coroutine frame. The task is lazy: if it
// is dropped before it starts, `ran` stays 0 while the probe still reports the frame as freed.
task<void> Record(FrameProbe, std::atomic<int>* ran, unifex::inplace_stop_token* seen = nullptr) {
  ran->fetch_add(1);
  if (seen != nullptr) {
    *seen = co_await async_test::TokenSender{};
  }
  co_return;
}

enum class ScopeState { kOpen, kStopRequested, kClosed };
enum class How { kSpawn, kSpawnThen, kSpawnOnInline, kSpawnOnThread };

struct OutcomeCase {
  const char* name;
  ScopeState state;
  How how;
  // Whether the body is expected to run; the frame must be freed in either case.
  bool runs;
};

const OutcomeCase kOutcomes[] = {
    {"open/spawn", ScopeState::kOpen, How::kSpawn, true},
    {"open/spawn then", ScopeState::kOpen, How::kSpawnThen, true},
    {"open/spawn_on inline", ScopeState::kOpen, How::kSpawnOnInline, true},
    {"open/spawn_on thread", ScopeState::kOpen, How::kSpawnOnThread, true},
    {"stop requested/spawn", ScopeState::kStopRequested, How::kSpawn, false},
    {"stop requested/spawn then", ScopeState::kStopRequested, How::kSpawnThen, false},
    {"stop requested/spawn_on inline", ScopeState::kStopRequested, How::kSpawnOnInline, false},
    {"stop requested/spawn_on thread", ScopeState::kStopRequested, How::kSpawnOnThread, false},
    {"closed/spawn", ScopeState::kClosed, How::kSpawn, false},
    {"closed/spawn then", ScopeState::kClosed, How::kSpawnThen, false},
    {"closed/spawn_on inline", ScopeState::kClosed, How::kSpawnOnInline, false},
    {"closed/spawn_on thread", ScopeState::kClosed, How::kSpawnOnThread, false},
};

TEST(AsyncScope, SpawnOutcomeDependsOnTheScopeState) {
  for (const OutcomeCase& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    // Declared before the scope, so it is destroyed after it.
    async_test::ThreadExecutor exe;
    async_scope scope;
    std::atomic<int> freed{0};
    std::atomic<int> ran{0};
    int completions = 0;
    unifex::inplace_stop_token seen;
    if (c.state == ScopeState::kStopRequested) {
      EXPECT_TRUE(scope.request_stop());
    } else if (c.state == ScopeState::kClosed) {
      unifex::sync_wait(scope.cleanup());  // nothing in flight: completes at once
    }

    task<void> t = Record(FrameProbe{&freed}, &ran, &seen);
    switch (c.how) {
      case How::kSpawn:
        scope.spawn(std::move(t));
        break;
      case How::kSpawnThen:
        scope.spawn(unifex::then(std::move(t), [&completions] { ++completions; }));
        break;
      case How::kSpawnOnInline:
        scope.spawn_on(unifex::inline_scheduler{}, std::move(t));
        break;
      case How::kSpawnOnThread:
        scope.spawn_on(exe.GetScheduler(), std::move(t));
        break;
    }
    // Only a task that is due to run on the executor's thread may still be in flight here; its
    // counts are checked after the cleanup below.
    if (c.how != How::kSpawnOnThread || !c.runs) {
      // Decided inside spawn: run to the end inline, or dropped.
      EXPECT_EQ(ran.load(), c.runs ? 1 : 0);
      EXPECT_EQ(freed.load(), 1);
    }
    // Makes the counters final for the threaded case. For a closed scope this is a second cleanup,
    // which must complete as well.
    unifex::sync_wait(scope.cleanup());
    EXPECT_EQ(ran.load(), c.runs ? 1 : 0);
    EXPECT_EQ(freed.load(), 1);
    if (c.runs) {
      // The task must see the scope's own token, since that is how a stop request reaches it.
      EXPECT_EQ(seen, scope.get_stop_token());
    }
    if (c.how == How::kSpawnThen) {
      EXPECT_EQ(completions, c.runs ? 1 : 0);
    }
  }
}


TEST(AsyncScope, RequestStopEndsRunningWorkAsDone) {
  async_scope scope;
  std::atomic<int> freed{0};
  bool after = false;
  bool completion_ran = false;
  // The coroutine reaches its captures through the closure object, so `waiting` has to stay alive
  // until the task has ended.
  auto waiting = [&](FrameProbe) -> task<int> {
    co_await async_test::UntilStopped{};
    after = true;
    co_return 1;
  };
  scope.spawn(unifex::then(waiting(FrameProbe{&freed}), [&](int) { completion_ran = true; }));
  EXPECT_EQ(freed.load(), 0);
  // The checks follow with no wait between, so the task must be unwound within this call: neither
  // the rest of its body nor the continuation runs, yet its frame is destroyed.
  scope.request_stop();
  EXPECT_FALSE(after);
  EXPECT_FALSE(completion_ran);
  EXPECT_EQ(freed.load(), 1);
  unifex::sync_wait(scope.cleanup());
}

struct CleanupReceiver {
  std::atomic<bool>* done;
  std::atomic<bool>* work_finished;
  bool* finished_first;
  void set_value() && noexcept {
    *finished_first = work_finished->load();
    // Stored after `finished_first`, a plain bool that the test reads once it has seen this flag;
    // the other order would be a data race.
    done->store(true);
    done->notify_all();
  }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
};

TEST(AsyncScope, CleanupWaitsForWorkInFlightOnAnotherThread) {
  async_test::ThreadExecutor exe;
  async_test::Gate gate;
  async_scope scope;
  std::atomic<bool> started{false};
  std::atomic<bool> work_finished{false};
  std::atomic<bool> cleaned{false};
  bool finished_first = false;
  std::atomic<int> ran_late{0};
  std::atomic<int> freed{0};

  auto work = [&]() -> task<void> {
    started.store(true);
    started.notify_all();
    co_await gate.Wait();
    work_finished.store(true);
  };
  scope.spawn_on(exe.GetScheduler(), work());
  started.wait(false);
  // `started` is set before the task reaches the gate, so this also waits until it is suspended
  // there and surely in flight when cleanup starts.
  while (!gate.HasWaiter()) {
    std::this_thread::yield();
  }

  // The operation state lives in this frame and must outlast its completion, hence the wait on
  // `cleaned` at the end.
  auto cleanup = unifex::connect(scope.cleanup(), CleanupReceiver{&cleaned, &work_finished, &finished_first});
  unifex::start(cleanup);
  EXPECT_FALSE(cleaned.load());

  // Closed now: later work is dropped without running.
  scope.spawn(Record(FrameProbe{&freed}, &ran_late));
  EXPECT_EQ(ran_late.load(), 0);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_FALSE(cleaned.load());

  std::thread opener([&] { gate.Open(); });
  opener.join();
  cleaned.wait(false);
  EXPECT_TRUE(finished_first);
}

// A scheduler whose schedule operation refuses to start.
struct RefusingScheduler {
  async_test::ThrowingStartSender schedule() const noexcept { return {}; }
};

TEST(AsyncScope, ThrowingScheduleLeavesNothingCounted) {
  async_scope scope;
  std::atomic<int> freed{0};
  std::atomic<int> ran{0};
  // The task has already been moved into the call when the exception comes out, so its frame must
  // be freed there without the body having run.
  EXPECT_THROW(scope.spawn_on(RefusingScheduler{}, Record(FrameProbe{&freed}, &ran)), std::runtime_error);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(freed.load(), 1);
  unifex::sync_wait(scope.cleanup());  // would block for ever if the spawn stayed counted
}

// Spawning from several threads while the scope is cleaned up: every spawned
// task either ran or was dropped, all frames are freed, and nothing is still
// running once cleanup has completed.
TEST(AsyncScope, SpawnRacesWithCleanup) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  for (int round = 0; round < 5; ++round) {
    async_test::ThreadExecutor exe;
    async_scope scope;
    std::atomic<int> freed{0};
    std::atomic<int> ran{0};
    std::atomic<int> active{0};
    std::atomic<int> spawned_before_close{0};
    auto work = [&](FrameProbe) -> task<void> {
      active.fetch_add(1);
      // Hops to the executor between the two updates of `active`, so a task that cleanup failed to
      // wait for could show up as a nonzero count.
      co_await unifex::schedule(exe.GetScheduler());
      active.fetch_sub(1);
      ran.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Offset by the thread number, so that threads mix both ways of spawning: thread 0
          // spawns directly at i = 0, 2, 4, thread 1 at i = 1, 3, 5.
          if ((i + t) % 2 == 0) {
            scope.spawn(work(FrameProbe{&freed}));
          } else {
            scope.spawn_on(exe.GetScheduler(), work(FrameProbe{&freed}));
          }
          // Reached at i = 100, after 101 spawns. Cleanup therefore starts after at least 4 * 101
          // = 404 spawns, while the threads go on with the rest.
          if (i == kPerThread / 3) {
            spawned_before_close.fetch_add(1);
            spawned_before_close.notify_all();
          }
        }
      });
    }
    for (int v = spawned_before_close.load(); v < kThreads; v = spawned_before_close.load()) {
      spawned_before_close.wait(v);
    }
    unifex::sync_wait(scope.cleanup());
    EXPECT_EQ(active.load(), 0);
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(active.load(), 0);
    // Read after the joins, because threads may still be spawning when cleanup completes. Run or
    // dropped, 4 * 300 = 1200 frames must be gone.
    EXPECT_EQ(freed.load(), kThreads * kPerThread);
    // How many tasks start before the scope closes differs from round to round, so no exact number
    // can be expected.
    EXPECT_GT(ran.load(), 0);
  }
}

}  // namespace
