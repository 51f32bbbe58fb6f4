// Threads meet at a barrier, then each runs a task that takes the coroutine
// mutex many times; the count shows that no increment was lost.
#include <cstdio>
#include <thread>
#include <vector>

#include "kelvoe/core/coroutine.h"
#include "kelvoe/sync/barrier.h"
#include "kelvoe/sync/mutex.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 1000;

kelvoe::co::Task<void> Count(kelvoe::sync::v2::Mutex& mutex, int& counter) {
  for (int i = 0; i < kRounds; ++i) {
    auto lock = co_await mutex.ScopedLock();
    ++counter;
  }
}

}  // namespace

int main() {
  kelvoe::sync::v2::Mutex mutex;
  int counter = 0;
  kelvoe::sync::Barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.Wait();
      Count(mutex, counter).Sync();
    });
  }
  for (auto& t : threads) t.join();
  if (counter != kThreads * kRounds) {
    std::fprintf(stderr, "sync_only: %d increments, expected %d\n", counter, kThreads * kRounds);
    return 1;
  }
  std::printf("sync_only: %d increments under the mutex\n", counter);
  return 0;
}
