// What the three coroutine locks share: the uncontended path never waits,
// and a ScopedLock task's unique lock releases the mutex wherever it ends.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sync/mutex_kinds.h"
#include "sync/task_driver.h"

namespace kelvoe::sync::test {
namespace {

template <class M>
class ScopedLockTest : public ::testing::Test {
 protected:
  std::unique_ptr<M> mutex_ = MakeMutex<M>();
};

using MutexKinds = ::testing::Types<v2::Mutex, v1::Mutex, SpinMutex>;
TYPED_TEST_SUITE(ScopedLockTest, MutexKinds);

TYPED_TEST(ScopedLockTest, UncontendedLockCompletesOnTheCallingThread) {
  auto& m = *this->mutex_;
  std::thread::id ran_on;
  bool owned = false;
  TaskDriver driver;
  driver.Start([](TypeParam& m, std::thread::id& on, bool& owned) -> co::Task<void> {
    co_await m.Lock();
    on = std::this_thread::get_id();
    owned = !m.TryLock();
    m.Unlock();
    auto lock = co_await m.ScopedLock();
    owned = owned && lock.owns_lock() && lock.mutex() == &m && !m.TryLock();
  }(m, ran_on, owned));

  // Both locks were taken without suspending: the task already finished.
  EXPECT_TRUE(driver.AllDone());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(owned);
  EXPECT_TRUE(m.TryLock()) << "the unique lock released the mutex";
  m.Unlock();
}

// The task is driven by hand to its end, so that its result stays in the
// slot until the frame is destroyed.
TYPED_TEST(ScopedLockTest, FinishedScopedLockWithUntakenResultUnlocks) {
  auto& m = *this->mutex_;
  auto untaken = m.ScopedLock().release_task_handle();
  untaken.coro.resume();
  ASSERT_TRUE(untaken.coro.done());
  EXPECT_FALSE(m.TryLock());
  untaken.coro.destroy();
  EXPECT_TRUE(m.TryLock()) << "destroying the frame released the lock";
  m.Unlock();

  auto taken = m.ScopedLock().release_task_handle();
  taken.coro.resume();
  ASSERT_TRUE(taken.coro.done());
  std::unique_lock<TypeParam> lock = taken.promise->take_value();
  taken.coro.destroy();
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(m.TryLock()) << "a taken result is released by its new owner only";
  lock.unlock();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

}  // namespace
}  // namespace kelvoe::sync::test
