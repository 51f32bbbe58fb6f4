/*
 * Checks on which threads an Executor runs its tasks, in which order, and what becomes of tasks
 * around Stop. Tasks are callables that the executor takes over, and Latch replaces sleeping
 * wherever a test has to meet a task at a known point. Stop is the dividing line: what was queued
 * before it still runs, what comes later is refused.
 */
#include "kelvo/loopback/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/probes.h"

namespace kelvo::loopback {
namespace {

using test::Latch;
using test::Task;

// Counts how often it was destroyed while still holding its callable state.
struct Tracked {
  std::atomic<int>* destroyed;
  std::atomic<int>* ran;
  Tracked(std::atomic<int>* d, std::atomic<int>* r) : destroyed(d), ran(r) {}
  // The moved-from object gets a null counter, so its destructor counts nothing. However often a
  // task is moved, only the final holder adds one.
  Tracked(Tracked&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)), ran(other.ran) {}
  ~Tracked() {
    if (destroyed != nullptr) {
      ++*destroyed;
    }
  }
  void operator()() { ++*ran; }
};

TEST(Executor, TasksRunOnTheExecutorsOwnThreads) {
  Executor pool(ExecutorOptions{"pool", ExecutorKind::kThreadPool, 3}, nullptr);
  EXPECT_EQ(pool.ThreadCount(), 3u);
  EXPECT_FALSE(pool.IsCurrent());
  constexpr int kTasks = 50;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> on_own_thread{0};
  std::atomic<int> done{0};
  Latch all_done;
  const kelvo_executor_base_t* record = pool.Record();
  for (int i = 0; i < kTasks; ++i) {
    Task task([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      if (pool.IsCurrent() && Executor::Current() == &pool) {
        ++on_own_thread;
      }
      if (++done == kTasks) {
        all_done.Open();
      }
    });
    record->execute(record->impl, task.Base());
    EXPECT_TRUE(task.Empty()) << "execute takes the task over";
  }
  ASSERT_TRUE(all_done.Wait());
  // After Stop no task touches the set any more, so the checks below read it without the mutex.
  pool.Stop();
  EXPECT_EQ(on_own_thread.load(), kTasks);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Executor, ASingleThreadRunsTasksInQueueOrder) {
  // Asks for 8 threads, but the single-thread kind decides and the count is 1.
  Executor ordered(ExecutorOptions{"ordered", ExecutorKind::kSingleThread, 8}, nullptr);
  EXPECT_EQ(ordered.ThreadCount(), 1u);
  std::vector<int> seen;  // only the executor's thread writes until Stop
  for (int i = 0; i < 200; ++i) {
    ordered.Execute(Task([&seen, i] { seen.push_back(i); }));
  }
  ordered.Stop();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(seen[i], i);
  }
}

TEST(Executor, ExecuteNeverRunsATaskInlineFromItsOwnThread) {
  Executor ordered(ExecutorOptions{"ordered", ExecutorKind::kSingleThread}, nullptr);
  std::vector<int> seen;
  Latch done;
  ordered.Execute(Task([&] {
    ordered.Execute(Task([&] {
      seen.push_back(2);
      done.Open();
    }));
    // Had the nested task run inline, 2 would have been stored first and seen would be {2, 1}.
    seen.push_back(1);  // the nested task has not run yet
  }));
  ASSERT_TRUE(done.Wait());
  ordered.Stop();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Executor, StopRunsWhatIsQueuedThenDropsLaterTasksUnrun) {
  std::atomic<int> destroyed{0};
  std::atomic<int> ran{0};
  Executor ordered(ExecutorOptions{"ordered", ExecutorKind::kSingleThread}, nullptr);
  Latch gate;
  // Occupies the only thread, so the five counted tasks queue up behind it.
  ordered.Execute(Task([&] { gate.Wait(); }));
  for (int i = 0; i < 5; ++i) {
    ordered.Execute(Task(Tracked(&destroyed, &ran)));
  }
  std::thread stopper([&] { ordered.Stop(); });
  // Must come before the join: Stop runs the queue to its end, and the first task there waits for
  // this gate.
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(destroyed.load(), 5);

  EXPECT_FALSE(ordered.Execute(Task(Tracked(&destroyed, &ran))));
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(destroyed.load(), 6) << "a refused task is destroyed once, unrun";

  Task kept(Tracked(&destroyed, &ran));
  EXPECT_FALSE(ordered.TryExecute(kept));
  EXPECT_FALSE(kept.Empty()) << "TryExecute leaves a refused task with the caller";
}

}  // namespace
}  // namespace kelvo::loopback
