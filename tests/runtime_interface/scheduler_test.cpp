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

TEST(KelvoScheduler, RefusesANullExecutor) {
  try {
    KelvoScheduler scheduler(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const kelvo::common::util::KelvoException& e) {
    EXPECT_STREQ(e.what(), "Reference is null.");
  }
}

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

unifex::task<void> RecordThread(std::atomic<std::thread::id>* where) {
  where->store(std::this_thread::get_id());
  co_return;
}

TEST(KelvoScheduler, SpawnOnStartsTheTaskOnTheExecutorThread) {
  kelvo_test::FakeExecutor executor;
  unifex::async_scope scope;
  std::atomic<std::thread::id> where{};
  scope.spawn_on(KelvoScheduler(executor.Record()), RecordThread(&where));
  unifex::sync_wait(scope.cleanup());
  EXPECT_EQ(where.load(), executor.ThreadId());
}

// Counts its own completions and destructions (moved-from shells excluded).
struct CountingReceiver {
  int* values;
  int* destroyed;
  bool live = true;

  CountingReceiver(int* v, int* d) noexcept : values(v), destroyed(d) {}
  CountingReceiver(CountingReceiver&& o) noexcept : values(o.values), destroyed(o.destroyed) { o.live = false; }
  ~CountingReceiver() {
    if (live) {
      ++*destroyed;
    }
  }
  void set_value() && noexcept { ++*values; }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
};

TEST(KelvoScheduler, UntakenTaskIsDestroyedOnceAndNeverRun) {
  kelvo_test::FakeExecutor executor;
  executor.SetTakeOver(false);
  int values = 0, destroyed = 0;
  {
    auto op = unifex::connect(unifex::schedule(KelvoScheduler(executor.Record())), CountingReceiver(&values, &destroyed));
    unifex::start(op);
    EXPECT_EQ(executor.ExecuteCalls(), 1);
    EXPECT_EQ(destroyed, 1) << "start destroys what the executor left";
  }
  EXPECT_EQ(values, 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(KelvoScheduler, TakenTaskCompletesOnceOnTheExecutorAndSchedulingAllocatesNothing) {
  kelvo_test::FakeExecutor executor;
  const KelvoScheduler scheduler(executor.Record());
  int values = 0, destroyed = 0;
  {
    auto op = unifex::connect(unifex::schedule(scheduler), CountingReceiver(&values, &destroyed));
    kelvoe::test::AllocCounter counter;
    unifex::start(op);
    EXPECT_EQ(counter.ThisThread(), 0u);
    executor.Drain();
  }
  EXPECT_EQ(values, 1);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
