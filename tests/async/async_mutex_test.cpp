#include <unifex/async_mutex.hpp>
#include <unifex/scheduler_concepts.hpp>
#include <unifex/sync_wait.hpp>
#include <unifex/task.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "async/thread_executor.h"

namespace {

using unifex::async_mutex;

struct LockReceiver {
  std::vector<int>* order;
  int id;
  std::thread::id* where = nullptr;
  void set_value() && noexcept {
    order->push_back(id);
    if (where != nullptr) {
      *where = std::this_thread::get_id();
    }
  }
  void set_error(std::exception_ptr) && noexcept {}
  void set_done() && noexcept {}
};

using LockOp = unifex::connect_result_t<async_mutex::lock_sender, LockReceiver>;

// A connected lock operation, built in place (operation states do not move).
struct Waiter {
  LockOp op;
  Waiter(async_mutex& m, std::vector<int>* order, int id) : op(unifex::connect(m.async_lock(), LockReceiver{order, id})) {}
};

TEST(AsyncMutex, TryLockIsOneCompareExchangeOfTheStateWord) {
  async_mutex m;
  EXPECT_EQ(m.unlocked_state(), static_cast<void*>(&m));
  EXPECT_EQ(m.state_word().load(), static_cast<void*>(&m));

  // The same exchange another try-lock built on the state word does.
  void* expected = m.unlocked_state();
  ASSERT_TRUE(m.state_word().compare_exchange_strong(expected, nullptr, std::memory_order_acquire));
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_EQ(m.state_word().load(), m.unlocked_state());

  EXPECT_TRUE(m.try_lock());
  expected = m.unlocked_state();
  EXPECT_FALSE(m.state_word().compare_exchange_strong(expected, nullptr));
  m.unlock();
}

TEST(AsyncMutex, UncontendedLockCompletesInsideStart) {
  async_mutex m;
  std::vector<int> order;
  LockOp op = unifex::connect(m.async_lock(), LockReceiver{&order, 1});
  unifex::start(op);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Stepped by hand on one thread: each unlock hands the lock to the oldest
// waiter and completes it before returning, also when newer waiters queue
// while older ones are still pending.
TEST(AsyncMutex, UnlockHandsOverToOldestWaiterInline) {
  async_mutex m;
  ASSERT_TRUE(m.try_lock());
  std::vector<int> order;
  std::optional<Waiter> ops[4];
  for (int i = 0; i < 3; ++i) {
    ops[i].emplace(m, &order, i);
    unifex::start(ops[i]->op);
  }
  EXPECT_TRUE(order.empty());

  m.unlock();
  EXPECT_EQ(order, (std::vector<int>{0}));
  ops[3].emplace(m, &order, 3);
  unifex::start(ops[3]->op);
  for (int expected_len = 2; expected_len <= 4; ++expected_len) {
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    EXPECT_EQ(order.size(), static_cast<std::size_t>(expected_len));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Waiters queued from several threads, one after another, get the lock in
// that order, each resumed on the thread that unlocks.
TEST(AsyncMutex, WaitersFromSeveralThreadsAreServedInQueueOrder) {
  constexpr int kThreads = 6;
  async_mutex m;
  ASSERT_TRUE(m.try_lock());
  std::vector<int> order;
  std::vector<std::thread::id> where(kThreads);
  std::atomic<int> queued{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    for (int v = queued.load(); v != i; v = queued.load()) {
      queued.wait(v);
    }
    threads.emplace_back([&, i] {
      struct Receiver {
        async_mutex* m;
        std::vector<int>* order;
        std::thread::id* where;
        std::atomic<int>* served;
        int id;
        void set_value() && noexcept {
          order->push_back(id);
          *where = std::this_thread::get_id();
          // The waiting thread may destroy this receiver once it sees the
          // count: only locals from here on.
          async_mutex* mutex = m;
          std::atomic<int>* count = served;
          count->fetch_add(1);
          count->notify_all();
          mutex->unlock();  // hands over to the next one, inline
        }
        void set_error(std::exception_ptr) && noexcept {}
        void set_done() && noexcept {}
      };
      auto op = unifex::connect(m.async_lock(), Receiver{&m, &order, &where[i], &served, i});
      unifex::start(op);
      queued.fetch_add(1);
      queued.notify_all();
      // The operation must outlive its completion.
      for (int v = served.load(); v <= i; v = served.load()) {
        served.wait(v);
      }
    });
  }
  for (int v = queued.load(); v != kThreads; v = queued.load()) {
    queued.wait(v);
  }
  m.unlock();
  for (auto& t : threads) {
    t.join();
  }
  std::vector<int> expected;
  for (int i = 0; i < kThreads; ++i) {
    expected.push_back(i);
    EXPECT_EQ(where[i], std::this_thread::get_id());
  }
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Tasks on several threads, some moving to another thread while they hold
// the lock: the counter is only ever touched under the lock.
TEST(AsyncMutex, ExcludesUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  async_mutex m;
  async_test::ThreadExecutor exe;
  long counter = 0;
  auto worker = [&](int seed) -> unifex::task<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await m.async_lock();
      long seen = counter;
      if ((i + seed) % 64 == 0) {
        co_await unifex::schedule(exe.GetScheduler());
      }
      counter = seen + 1;
      m.unlock();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { unifex::sync_wait(worker(t)); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
