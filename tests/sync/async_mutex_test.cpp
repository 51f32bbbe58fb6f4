/*
 * Checks how the v1 Mutex passes from a holder to its waiters: in arrival order, and by resuming
 * the next waiter inside Unlock() on the thread that called it.
 */
#include "kelvoe/sync/async_mutex.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "sync/mutex_kinds.h"

namespace kelvoe::sync::v1 {
namespace {

using test::Gate;
using test::Holder;
using test::TaskDriver;

TEST(AsyncMutexTest, HandsOverInArrivalOrderInsideUnlock) {
  Mutex mutex;
  std::vector<std::string> log;
  std::deque<Gate> gates(3);
  TaskDriver driver;
  driver.Start(Holder(mutex, gates[0], log, "D"));
  driver.Start(Holder(mutex, gates[1], log, "A"));
  driver.Start(Holder(mutex, gates[2], log, "B"));
  EXPECT_EQ(log, (std::vector<std::string>{"D"}));
  EXPECT_FALSE(mutex.TryLock());

  for (auto& gate : gates) {
    gate.Open();
  }
  // "A" precedes "D released" because D's unlock runs A up to its own gate before returning. B
  // follows in the same way, and its release finds nobody waiting.
  EXPECT_EQ(log, (std::vector<std::string>{"D", "A", "D released", "B", "A released", "B released"}));
  EXPECT_TRUE(driver.AllDone());
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(AsyncMutexTest, ContendedWaiterResumesOnTheUnlockingThread) {
  Mutex mutex;
  ASSERT_TRUE(mutex.TryLock());
  std::thread::id resumed_on;
  TaskDriver driver;
  // The mutex and the id are parameters, not captures: the closure is a temporary that is gone
  // after this statement, while the suspended coroutine still needs both references.
  driver.Start([](Mutex& m, std::thread::id& on) -> co::Task<void> {
    auto lock = co_await m.ScopedLock();
    on = std::this_thread::get_id();
  }(mutex, resumed_on));
  EXPECT_FALSE(driver.AllDone());

  std::thread::id unlocker;
  std::thread t([&] {
    unlocker = std::this_thread::get_id();
    mutex.Unlock();
  });
  t.join();
  EXPECT_EQ(resumed_on, unlocker);
  EXPECT_TRUE(driver.AllDone());
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

}  // namespace
}  // namespace kelvoe::sync::v1
