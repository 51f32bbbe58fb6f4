/*
 * Tests Timer against a real single-threaded executor: a task handed to After() waits for its
 * deadline, then runs on the executor whose record was given, unless Cancel() or Stop() destroys
 * it first. The fixture owns both objects, and tests wait on a Latch before reading what a task
 * wrote on the executor thread.
 */
#include "kelvo/loopback/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kelvo/common/util/exception.h"
#include "kelvo/loopback/executor.h"
#include "platform/probes.h"

namespace kelvo::loopback {
namespace {

using namespace std::chrono_literals;
using test::Latch;
using test::Task;

struct DestroyCount {
  std::atomic<int>* count;
  explicit DestroyCount(std::atomic<int>* c) : count(c) {}
  // The moved-from object gives up its pointer, so however often the callable is moved on its way
  // into a Task, one destruction is counted.
  DestroyCount(DestroyCount&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
  ~DestroyCount() {
    if (count != nullptr) {
      ++*count;
    }
  }
  void operator()() { ADD_FAILURE() << "must not run"; }
};

class TimerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The timer feeds the executor, so it stops first. Stop() has to bear a second call, since one
    // test stops the timer itself.
    timer.Stop();
    executor.Stop();
  }
  Executor executor{ExecutorOptions{"timed", ExecutorKind::kSingleThread}, nullptr};
  Timer timer{nullptr};
};

TEST_F(TimerTest, ADueTaskRunsOnTheTargetExecutorNotBeforeItsDelay) {
  // Taken before After() is called, so waited covers the whole delay.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  bool on_executor = false;
  Latch done;
  Task task([&] {
    waited = std::chrono::steady_clock::now() - start;
    on_executor = executor.IsCurrent();
    done.Open();
  });
  EXPECT_NE(timer.After(20ms, executor.Record(), task.Base()), 0u);
  EXPECT_TRUE(task.Empty()) << "the task record is taken over";
  ASSERT_TRUE(done.Wait());
  EXPECT_GE(waited, 20ms);
  EXPECT_TRUE(on_executor);
}

TEST_F(TimerTest, TasksRunInDeadlineOrderWhateverTheOrderOfScheduling) {
  std::vector<int> order;  // written on the single executor thread only
  Latch done;
  // Deadlines relative to one start, spaced widely, so a slow scheduling thread cannot reorder them.
  const auto start = std::chrono::steady_clock::now();
  // Turns an offset from start into a delay from now: if 10ms have passed, at(50ms) yields 40ms.
  const auto at = [&](std::chrono::milliseconds offset) { return offset - (std::chrono::steady_clock::now() - start); };
  // The latest deadline is scheduled first and opens the latch, so once it has run the other three
  // must already be in the list.
  timer.After(at(150ms), executor.Record(), Task([&] {
                order.push_back(3);
                done.Open();
              }));
  timer.After(at(50ms), executor.Record(), Task([&] { order.push_back(1); }));
  timer.After(at(100ms), executor.Record(), Task([&] { order.push_back(2); }));
  timer.After(at(-5ms), executor.Record(), Task([&] { order.push_back(0); }));  // already due
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(TimerTest, CancelAndStopDestroyPendingTasksUnrun) {
  std::atomic<int> destroyed{0};
  const Timer::Id cancelled = timer.After(1h, executor.Record(), Task(DestroyCount(&destroyed)));
  timer.After(1h, executor.Record(), Task(DestroyCount(&destroyed)));
  EXPECT_TRUE(timer.Cancel(cancelled));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(timer.Cancel(cancelled));
  EXPECT_FALSE(timer.Cancel(12345));
  // The longest delay there is must not overflow the deadline.
  EXPECT_TRUE(
      timer.Cancel(timer.After(std::chrono::nanoseconds::max(), executor.Record(), Task(DestroyCount(&destroyed)))));
  EXPECT_EQ(destroyed.load(), 2);

  timer.Stop();
  EXPECT_EQ(destroyed.load(), 3);
  // Once stopped, After() returns 0, which a successful call does not, and still destroys the task
  // it was given, taking the count from 3 to 4.
  EXPECT_EQ(timer.After(1ms, executor.Record(), Task(DestroyCount(&destroyed))), 0u);
  EXPECT_EQ(destroyed.load(), 4);
}

TEST_F(TimerTest, ANullExecutorIsRefused) {
  EXPECT_THROW(timer.After(1ms, nullptr, Task([] {})), kelvo::common::util::KelvoException);
}

}  // namespace
}  // namespace kelvo::loopback
