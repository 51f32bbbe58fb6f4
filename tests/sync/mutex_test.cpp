#include "kelvoe/sync/mutex.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "sync/mutex_kinds.h"

namespace kelvoe::sync::v2 {
namespace {

using test::Gate;
using test::Holder;
using test::TaskDriver;

// Several holders of one mutex with a gate each; tear-down opens every gate
// so that whatever a failing test left queued still drains.
class MutexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& gate : gates_) {
      gate.Open();
    }
  }

  Gate& Arrive(std::string name) {
    Gate& gate = gates_.emplace_back();
    driver_.Start(Holder(mutex_, gate, log_, std::move(name)));
    return gate;
  }

  Mutex mutex_;
  std::vector<std::string> log_;
  std::deque<Gate> gates_;
  TaskDriver driver_;  // after the gates: frames go only once drained
};

TEST_F(MutexTest, UnlockedMarkerIsTheObjectsAddress) {
  EXPECT_EQ(mutex_.UnlockedState(), reinterpret_cast<std::uintptr_t>(&mutex_));
}

TEST_F(MutexTest, UncontendedScopedLockCompletesOnTheCallingThread) {
  Gate& gate = Arrive("D");
  // The body ran up to its gate inside Start(): the lock never waited.
  EXPECT_EQ(log_, (std::vector<std::string>{"D"}));
  EXPECT_FALSE(mutex_.TryLock());
  gate.Open();
  EXPECT_EQ(log_, (std::vector<std::string>{"D", "D released"}));
  EXPECT_TRUE(driver_.AllDone());
  EXPECT_TRUE(mutex_.TryLock());
  mutex_.Unlock();
}

TEST_F(MutexTest, WaitersGetTheLockInArrivalOrder) {
  Gate& d = Arrive("D");
  Gate& a = Arrive("A");
  Gate& b = Arrive("B");
  Gate& c = Arrive("C");
  EXPECT_EQ(log_, (std::vector<std::string>{"D"}));

  // Each hand-over resumes the next holder inside Unlock(): its entry comes
  // before the releaser's own "released" entry.
  d.Open();
  EXPECT_EQ(log_, (std::vector<std::string>{"D", "A", "D released"}));
  EXPECT_FALSE(mutex_.TryLock()) << "B and C still wait";
  a.Open();
  EXPECT_FALSE(mutex_.TryLock());
  b.Open();
  EXPECT_FALSE(mutex_.TryLock());
  c.Open();
  EXPECT_EQ(log_, (std::vector<std::string>{"D", "A", "D released", "B", "A released", "C", "B released",
                                            "C released"}));
  EXPECT_TRUE(driver_.AllDone());
  EXPECT_TRUE(mutex_.TryLock()) << "the last release unlocks";
  mutex_.Unlock();
}

TEST_F(MutexTest, NewArrivalWaitsBehindTakenOverWaiters) {
  Gate& d = Arrive("D");
  Gate& a = Arrive("A");
  Gate& b = Arrive("B");
  Gate& c = Arrive("C");
  d.Open();  // A holds; B and C have been taken over from the arrival stack
  Gate& e = Arrive("E");
  a.Open();
  Gate& f = Arrive("F");
  b.Open();
  c.Open();
  e.Open();
  f.Open();

  std::vector<std::string> holders;
  for (auto const& entry : log_) {
    if (entry.size() == 1) {
      holders.push_back(entry);
    }
  }
  EXPECT_EQ(holders, (std::vector<std::string>{"D", "A", "B", "C", "E", "F"}));
  EXPECT_TRUE(driver_.AllDone());
}

TEST_F(MutexTest, ContendedWaiterResumesOnTheUnlockingThread) {
  ASSERT_TRUE(mutex_.TryLock());
  std::thread::id resumed_on;
  bool unlock_returned = false;
  bool ran_inside_unlock = false;
  driver_.Start([](Mutex& m, std::thread::id& on, bool& returned, bool& inside) -> co::Task<void> {
    co_await m.Lock();
    on = std::this_thread::get_id();
    inside = !returned;
    m.Unlock();
  }(mutex_, resumed_on, unlock_returned, ran_inside_unlock));

  std::thread::id unlocker;
  std::thread t([&] {
    unlocker = std::this_thread::get_id();
    mutex_.Unlock();
    unlock_returned = true;
  });
  t.join();
  EXPECT_EQ(resumed_on, unlocker);
  EXPECT_TRUE(ran_inside_unlock);
  EXPECT_TRUE(driver_.AllDone());
  EXPECT_TRUE(mutex_.TryLock());
  mutex_.Unlock();
}

TEST_F(MutexTest, StateMachineAllocatesNothing) {
  kelvoe::test::AllocCounter counter;
  Mutex::Awaiter a{&mutex_, std::noop_coroutine(), nullptr};
  Mutex::Awaiter b{&mutex_, std::noop_coroutine(), nullptr};

  EXPECT_FALSE(mutex_.LockAndSuspend(&a)) << "a free mutex is taken, not queued";
  EXPECT_TRUE(mutex_.LockAndSuspend(&b));
  EXPECT_TRUE(mutex_.LockAndSuspend(&a));
  EXPECT_FALSE(mutex_.TryLock());
  mutex_.Unlock();  // to b
  EXPECT_FALSE(mutex_.TryLock()) << "a is still queued";
  mutex_.Unlock();  // to a
  mutex_.Unlock();
  EXPECT_TRUE(mutex_.TryLock());
  mutex_.Unlock();
  EXPECT_EQ(counter.ThisThread(), 0u);
}

// Contended: the ScopedLock task finishes inside the holder's Unlock(), its
// unique lock still in the result slot; destroying the frame releases it.
TEST_F(MutexTest, ScopedLockFinishedByHandOverUnlocksWhenDestroyed) {
  ASSERT_TRUE(mutex_.TryLock());
  auto handle = mutex_.ScopedLock().release_task_handle();
  handle.coro.resume();
  EXPECT_FALSE(handle.coro.done());
  mutex_.Unlock();
  ASSERT_TRUE(handle.coro.done());
  EXPECT_FALSE(mutex_.TryLock());
  handle.coro.destroy();
  EXPECT_TRUE(mutex_.TryLock());
  mutex_.Unlock();
}

}  // namespace
}  // namespace kelvoe::sync::v2
