// Uncontended lock/unlock of the coroutine locks against std::mutex, and the
// throughput of contended hand-overs with several threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "kelvoe/sync/async_mutex.h"
#include "kelvoe/sync/mutex.h"
#include "kelvoe/sync/spin_mutex.h"

namespace {

using kelvoe::sync::SpinMutex;
namespace v1 = kelvoe::sync::v1;
namespace v2 = kelvoe::sync::v2;

// A coroutine that starts at once and frees its own frame at the end, so a
// benchmark thread can start work that finishes on another thread.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
    std::coroutine_handle<> unhandled_done() noexcept { std::terminate(); }

    template <class T>
    auto await_transform(kelvoe::co::Task<T>&& task) noexcept {
      return unifex::task_awaiter<T>{std::move(task).release_task_handle()};
    }
  };
};

template <class M>
M& Instance() {
  if constexpr (std::is_same_v<M, SpinMutex>) {
    static SpinMutex m(64);
    return m;
  } else {
    static M m;
    return m;
  }
}

// glibc takes a non-atomic shortcut in pthread mutexes while a process has
// only ever had one thread. Every process that uses these locks has more, so
// the baseline is measured as such a process sees it.
[[maybe_unused]] bool const g_multi_threaded = [] {
  std::thread([] {}).join();
  return true;
}();

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

template <class M>
void BM_TryLockUnlock(benchmark::State& state) {
  M& m = Instance<M>();
  for (auto _ : state) {
    bool taken = m.TryLock();
    benchmark::DoNotOptimize(taken);
    m.Unlock();
  }
}
BENCHMARK_TEMPLATE(BM_TryLockUnlock, v2::Mutex);
BENCHMARK_TEMPLATE(BM_TryLockUnlock, v1::Mutex);
BENCHMARK_TEMPLATE(BM_TryLockUnlock, SpinMutex);

template <class M>
Detached ScopedLockLoop(M& m, benchmark::State& state) {
  for (auto _ : state) {
    auto lock = co_await m.ScopedLock();
    benchmark::DoNotOptimize(lock);
  }
}

// Includes making the ScopedLock and Lock task frames.
template <class M>
void BM_ScopedLockRelease(benchmark::State& state) {
  ScopedLockLoop(Instance<M>(), state);
}
BENCHMARK_TEMPLATE(BM_ScopedLockRelease, v2::Mutex);
BENCHMARK_TEMPLATE(BM_ScopedLockRelease, v1::Mutex);
BENCHMARK_TEMPLATE(BM_ScopedLockRelease, SpinMutex);

std::int64_t g_counter = 0;  // guarded by the lock under test

void BM_ContendedStdMutex(benchmark::State& state) {
  static std::mutex m;
  for (auto _ : state) {
    std::lock_guard lock(m);
    ++g_counter;
  }
}
BENCHMARK(BM_ContendedStdMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

template <class M>
Detached Increment(M& m, std::atomic<std::int64_t>& finished) {
  {
    auto lock = co_await m.ScopedLock();
    ++g_counter;
  }
  finished.fetch_add(1, std::memory_order_release);
}

// Each thread keeps a few coroutines under way; a contended one is queued
// and finishes on the thread that hands it the lock.
template <class M>
void BM_ContendedHandOver(benchmark::State& state) {
  constexpr std::int64_t kInFlight = 4;
  M& m = Instance<M>();
  std::atomic<std::int64_t> finished{0};
  std::int64_t started = 0;
  for (auto _ : state) {
    while (started - finished.load(std::memory_order_acquire) >= kInFlight) {
      std::this_thread::yield();
    }
    ++started;
    Increment(m, finished);
  }
  while (finished.load(std::memory_order_acquire) < started) {
    std::this_thread::yield();
  }
}
BENCHMARK_TEMPLATE(BM_ContendedHandOver, v2::Mutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedHandOver, v1::Mutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedHandOver, SpinMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
