/*
 * Checks that a unifex scheduler built on a runtime executor record resumes work on the executor's
 * thread and completes a scheduled operation once, whatever the executor does with the task. The
 * tests make the fake executor run, refuse or hold tasks, then start work through co_await, an
 * async_scope or a hand-written receiver. A task that runs ends in set_value. One destroyed
 * without running ends in set_done, which appears as an empty sync_wait result or as a scope that
 * can still drain.
 */
#include "kelvo/co/kelvo_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unifex/async_scope.hpp>
#include <unifex/scheduler_concepts.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>

#include "fake_executor.h"
#include "support/alloc_counter.h"

namespace {

using kelvo::co::KelvoScheduler;

static_assert(unifex::scheduler<KelvoScheduler>);

// The check sits in the constructor, so a null executor is reported where the scheduler is made
// and not later, when work is scheduled.
TEST(KelvoScheduler, RefusesANullExecutor) {
  try {
    KelvoScheduler scheduler(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const kelvo::common::util::KelvoException& e) {
    EXPECT_STREQ(e.what(), "Reference is null.");
  }
}

// The id is read after the co_await, so it names the thread that resumed the coroutine and not the
// one that started it.
unifex::task<std::thread::id> HopOnto(KelvoScheduler scheduler) {
  co_await unifex::schedule(scheduler);
  co_return std::this_thread::get_id();
}

TEST(KelvoScheduler, AwaitingAScheduleResumesOnTheExecutorThread) {
  kelvo_test::FakeExecutor executor;
  auto id = unifex::sync_wait(HopOnto(KelvoScheduler(executor.Record())));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, executor.ThreadId());
  EXPECT_NE(*id, std::this_thread::get_id());
}

// The body does not switch threads itself, so the stored id is that of the thread on which the
// scope started it.
unifex::task<void> RecordThread(std::atomic<std::thread::id>* where) {
  where->store(std::this_thread::get_id());
  co_return;
}

TEST(KelvoScheduler, SpawnOnStartsTheTaskOnTheExecutorThread) {
  kelvo_test::FakeExecutor executor;
  unifex::async_scope scope;
  std::atomic<std::thread::id> where{};
  scope.spawn_on(KelvoScheduler(executor.Record()), RecordThread(&where));
  // Waits until the spawned task has finished. Before that, where may still be unwritten, and the
  // task still holds its address.
  unifex::sync_wait(scope.cleanup());
  EXPECT_EQ(where.load(), executor.ThreadId());
}

struct Counts {
  int values = 0;
  int dones = 0;
  int destroyed = 0;
};

// Counts its own completions and destructions (moved-from shells excluded).
// Kept to the size of the receivers the framework schedules (16 bytes).
struct CountingReceiver {
  // The totals live outside the receiver, so they can be read after the operation has destroyed
  // it.
  Counts* counts;
  bool live = true;

  explicit CountingReceiver(Counts* c) noexcept : counts(c) {}
  // Clears live in the source, so a receiver moved twice on its way into the task leaves three
  // objects but counts one destruction.
  CountingReceiver(CountingReceiver&& o) noexcept : counts(o.counts) { o.live = false; }
  ~CountingReceiver() {
    if (live) {
      ++counts->destroyed;
    }
  }
  void set_value() && noexcept { ++counts->values; }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept { ++counts->dones; }
};

TEST(KelvoScheduler, UntakenTaskIsDestroyedOnceAndNeverRun) {
  kelvo_test::FakeExecutor executor;
  executor.SetTakeOver(false);
  Counts counts;
  {
    // The inner block ends the operation's life before the last checks, which prove that its
    // destructor neither completes nor destroys the receiver a second time.
    auto op = unifex::connect(unifex::schedule(KelvoScheduler(executor.Record())), CountingReceiver(&counts));
    unifex::start(op);
    EXPECT_EQ(executor.ExecuteCalls(), 1);
    EXPECT_EQ(counts.destroyed, 1) << "start destroys what the executor left";
    EXPECT_EQ(counts.dones, 1) << "a task destroyed unrun completes its receiver as done";
  }
  EXPECT_EQ(counts.values, 0);
  EXPECT_EQ(counts.destroyed, 1);
  EXPECT_EQ(counts.dones, 1);
}

// An executor that refuses work (stopped) must not leave the spawned task
// counted: cleanup completes and the task body never runs.
TEST(KelvoScheduler, SpawnOnARefusingExecutorLetsTheScopeDrain) {
  kelvo_test::FakeExecutor executor;
  executor.SetTakeOver(false);
  unifex::async_scope scope;
  std::atomic<std::thread::id> where{};
  scope.spawn_on(KelvoScheduler(executor.Record()), RecordThread(&where));
  unifex::sync_wait(scope.cleanup());
  // A default id belongs to no thread, so an unchanged value means the body did not run.
  EXPECT_EQ(where.load(), std::thread::id{});
}

unifex::task<int> HopThenAnswer(KelvoScheduler scheduler, bool* resumed) {
  co_await unifex::schedule(scheduler);
  *resumed = true;
  co_return 7;
}

// Done unwinds the coroutine at the co_await: the flag stays false, 7 is not returned, and
// sync_wait reports an empty optional.
TEST(KelvoScheduler, AwaitingARefusingExecutorEndsTheTaskAsDone) {
  kelvo_test::FakeExecutor executor;
  executor.SetTakeOver(false);
  bool resumed = false;
  auto result = unifex::sync_wait(HopThenAnswer(KelvoScheduler(executor.Record()), &resumed));
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(resumed);
}

// The runtime may destroy a queued task without running it (shutdown).
TEST(KelvoScheduler, TaskDroppedByTheExecutorCompletesAsDone) {
  kelvo_test::FakeExecutor executor;
  executor.SetHold(true);
  Counts counts;
  {
    auto op = unifex::connect(unifex::schedule(KelvoScheduler(executor.Record())), CountingReceiver(&counts));
    unifex::start(op);
    // Happens inside the block because unifex requires an operation to stay alive until it has
    // completed.
    executor.DropQueued();
  }
  EXPECT_EQ(counts.values, 0);
  EXPECT_EQ(counts.dones, 1);
  EXPECT_EQ(counts.destroyed, 1);
}

TEST(KelvoScheduler, TakenTaskCompletesOnceOnTheExecutorAndSchedulingAllocatesNothing) {
  kelvo_test::FakeExecutor executor;
  const KelvoScheduler scheduler(executor.Record());
  Counts counts;
  {
    auto op = unifex::connect(unifex::schedule(scheduler), CountingReceiver(&counts));
    // Created after connect, so only start is measured, and only on the calling thread.
    kelvoe::test::AllocCounter counter;
    unifex::start(op);
    EXPECT_EQ(counter.ThisThread(), 0u);
    // Waits for the queued task while op still exists.
    executor.Drain();
  }
  EXPECT_EQ(counts.values, 1);
  EXPECT_EQ(counts.dones, 0);
  EXPECT_EQ(counts.destroyed, 1);
}

}  // namespace
