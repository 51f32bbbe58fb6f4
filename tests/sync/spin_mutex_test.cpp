#include "kelvoe/sync/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "kelvoe/sync/detail/spin.h"
#include "sync/task_driver.h"

namespace kelvoe::sync {
namespace {

using test::TaskDriver;

// Reads as held for the first `held_reads` loads, free afterwards.
struct CountingFlag {
  int held_reads;
  mutable int reads = 0;
  bool load(std::memory_order) const noexcept { return reads++ < held_reads; }
};

TEST(SpinMutexTest, EachPassReadsTheFlagSpinCountPlusOneTimes) {
  constexpr int kHeld = 1000;  // longer than any budget below that must run out
  struct Case {
    int spin_count;
    int held_reads;
    bool saw_free;
    int reads;
  };
  Case const cases[] = {
      // Held throughout: spin_count + 1 reads, then a yield; a non-positive
      // count reads once and yields, the most negative one included.
      {INT_MIN, kHeld, false, 1},
      {-100, kHeld, false, 1},
      {-1, kHeld, false, 1},
      {0, kHeld, false, 1},
      {1, kHeld, false, 2},
      {3, kHeld, false, 4},
      // Freed meanwhile: back to TryLock at the first free read.
      {3, 2, true, 3},
      {3, 0, true, 1},
      {0, 0, true, 1},
      {INT_MIN, 0, true, 1},
      {INT_MAX, 2, true, 3},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "spin_count " << c.spin_count << ", held for " << c.held_reads);
    CountingFlag flag{c.held_reads};
    EXPECT_EQ(detail::SpinUntilFree(flag, c.spin_count), c.saw_free);
    EXPECT_EQ(flag.reads, c.reads);
  }
}

TEST(SpinMutexTest, TryLockTakesOnlyAFreeLock) {
  SpinMutex m(0);
  EXPECT_TRUE(m.TryLock());
  EXPECT_FALSE(m.TryLock());
  m.Unlock();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

// A Lock that finds the lock held keeps spinning and yielding on its thread
// (no executor here, so a yield gives the thread away without suspending)
// until the holder frees it.
TEST(SpinMutexTest, WaiterTakesTheLockOnceTheHolderFreesIt) {
  SpinMutex m(3);
  ASSERT_TRUE(m.TryLock());
  std::atomic<bool> trying{false};
  bool acquired = false;
  std::thread waiter([&] {
    TaskDriver driver;
    trying = true;
    driver.Start([](SpinMutex& m, bool& acquired) -> co::Task<void> {
      co_await m.Lock();
      acquired = true;
      m.Unlock();
    }(m, acquired));
  });
  while (!trying) {
    std::this_thread::yield();
  }
  m.Unlock();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

}  // namespace
}  // namespace kelvoe::sync
