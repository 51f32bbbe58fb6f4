// Many threads and coroutines on one lock: no update is lost, and for the
// queueing locks the coroutines of one thread, which arrive in the order the
// thread starts them, get the lock in that order. Resize with
// KELVOE_SYNC_STRESS_ITERATIONS (coroutines per thread).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/mutex_kinds.h"

namespace kelvoe::sync::test {
namespace {

constexpr int kThreads = 8;
// Coroutines a thread keeps under way at once. It bounds the queue, and with
// it how deep hand-overs nest on an unlocking thread's stack.
constexpr int kInFlightPerThread = 4;

int Iterations() {
  if (char const* env = std::getenv("KELVOE_SYNC_STRESS_ITERATIONS")) {
    return std::atoi(env);
  }
  return 2000;
}

struct Shared {
  std::int64_t counter = 0;  // plain: only the lock protects it
  std::vector<std::pair<int, int>> order;  // (thread, coroutine) per acquisition
  std::atomic<int> finished[kThreads] = {};
};

template <class M>
co::Task<void> Increment(M& m, Shared& s, int thread, int index) {
  if (index % 2 == 0) {
    auto lock = co_await m.ScopedLock();
    ++s.counter;
    s.order.emplace_back(thread, index);
  } else {
    co_await m.Lock();
    ++s.counter;
    s.order.emplace_back(thread, index);
    m.Unlock();
  }
  s.finished[thread].fetch_add(1);
}

template <class M>
class StressTest : public ::testing::Test {
 protected:
  std::unique_ptr<M> mutex_ = MakeMutex<M>();
};

using MutexKinds = ::testing::Types<v2::Mutex, v1::Mutex, SpinMutex>;
TYPED_TEST_SUITE(StressTest, MutexKinds);

TYPED_TEST(StressTest, NoLostUpdateAndPerThreadArrivalOrder) {
  int const iterations = Iterations();
  Shared s;
  // Frames finish on whichever thread hands them the lock; they are
  // destroyed only after every thread has been joined.
  std::list<TaskDriver> drivers(kThreads);
  std::vector<std::thread> threads;
  auto driver = drivers.begin();
  for (int t = 0; t < kThreads; ++t, ++driver) {
    threads.emplace_back([&, t, d = &*driver] {
      for (int i = 0; i < iterations; ++i) {
        while (i - s.finished[t].load() >= kInFlightPerThread) {
          std::this_thread::yield();
        }
        d->Start(Increment(*this->mutex_, s, t, i));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (auto const& d : drivers) {
    EXPECT_TRUE(d.AllDone());
  }

  EXPECT_EQ(s.counter, std::int64_t{kThreads} * iterations);
  ASSERT_EQ(s.order.size(), static_cast<std::size_t>(kThreads) * iterations);
  if constexpr (!std::is_same_v<TypeParam, SpinMutex>) {
    std::vector<int> last(kThreads, -1);
    for (auto [thread, index] : s.order) {
      ASSERT_GT(index, last[thread]) << "thread " << thread << " overtaken";
      last[thread] = index;
    }
  }
  EXPECT_TRUE(this->mutex_->TryLock());
  this->mutex_->Unlock();
}

}  // namespace
}  // namespace kelvoe::sync::test
