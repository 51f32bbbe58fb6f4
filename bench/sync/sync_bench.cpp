// Uncontended lock/unlock of the coroutine locks against std::mutex, and the
// throughput of contended hand-overs with several threads, against a FIFO
// lock over threads written here (a ticket lock) as the yardstick: like the
// coroutine locks it hands the lock to the oldest waiter on every contended
// release, which std::mutex mostly does not. The counter owner_switches is
// the share of acquisitions whose owner (the thread, or for a coroutine the
// thread that started it) differs from the previous one; handed_over the
// share that waited and got the lock from a releasing holder (a coroutine
// lock resumes those inside the holder's Unlock). After the table,
// ratio lines compare the contended ScopedLock path with the yardstick at 2
// and 4 threads, and the uncontended ScopedLock and release with
// TryLock+Unlock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <coroutine>
#include <immintrin.h>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "kelvoe/sync/async_mutex.h"
#include "kelvoe/sync/mutex.h"
#include "kelvoe/sync/spin_mutex.h"
#include "support/bench_ratio.h"

namespace {

using kelvoe::sync::SpinMutex;
namespace v1 = kelvoe::sync::v1;
namespace v2 = kelvoe::sync::v2;

// A coroutine that starts at once and frees its own frame at the end, so a
// benchmark thread can start work that finishes on another thread. Its frame
// comes from the same per-thread cache as the tasks' frames.
struct Detached {
  struct promise_type : unifex::_frame::pooled {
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

// Guarded by the lock under test.
std::int64_t g_counter = 0;
struct Tally {
  std::int64_t acquisitions = 0;
  std::int64_t switches = 0;
  std::int64_t handed_over = 0;
  int last_owner = -1;
} g_tally;

// The critical section of every contended benchmark.
void Critical(int owner, bool handed_over) {
  ++g_counter;
  ++g_tally.acquisitions;
  g_tally.handed_over += handed_over ? 1 : 0;
  if (owner != g_tally.last_owner) {
    ++g_tally.switches;
    g_tally.last_owner = owner;
  }
}

// Thread 0 resets the tally before the threads start (they meet at the
// loop's first barrier) and reports it once all have left the loop.
void ResetTally(benchmark::State const& state) {
  if (state.thread_index() == 0) g_tally = Tally{};
}
void ReportTally(benchmark::State& state) {
  if (state.thread_index() != 0 || g_tally.acquisitions == 0) return;
  auto const n = static_cast<double>(g_tally.acquisitions);
  state.counters["owner_switches"] = static_cast<double>(g_tally.switches) / n;
  if (g_tally.handed_over > 0) state.counters["handed_over"] = static_cast<double>(g_tally.handed_over) / n;
}

void BM_ContendedStdMutex(benchmark::State& state) {
  static std::mutex m;
  ResetTally(state);
  for (auto _ : state) {
    std::lock_guard lock(m);
    Critical(state.thread_index(), false);
  }
  ReportTally(state);
}
BENCHMARK(BM_ContendedStdMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The yardstick: a ticket lock, strictly FIFO among threads. A waiter spins
// on the serving number and yields now and then, so that one preempted by the
// machine's other work does not stall the queue for long.
class TicketLock {
 public:
  // True when the lock was held at arrival, so a release handed it over.
  bool lock() noexcept {
    std::uint32_t const ticket = next_.fetch_add(1, std::memory_order_relaxed);
    if (serving_.load(std::memory_order_acquire) == ticket) return false;
    for (int spins = 0; serving_.load(std::memory_order_acquire) != ticket;) {
      _mm_pause();
      if (++spins == 64) {
        spins = 0;
        std::this_thread::yield();
      }
    }
    return true;
  }
  void unlock() noexcept {
    serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  alignas(64) std::atomic<std::uint32_t> next_{0};
  alignas(64) std::atomic<std::uint32_t> serving_{0};
};

void BM_ContendedFifoYardstick(benchmark::State& state) {
  static TicketLock m;
  ResetTally(state);
  for (auto _ : state) {
    bool const waited = m.lock();
    Critical(state.thread_index(), waited);
    m.unlock();
  }
  ReportTally(state);
}
BENCHMARK(BM_ContendedFifoYardstick)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Set on a thread while it releases a coroutine lock: a waiter that gets the
// lock resumes inside that release, on that thread.
thread_local bool t_releasing = false;

template <class M>
Detached Increment(M& m, std::atomic<std::int64_t>& finished, int owner) {
  {
    auto lock = co_await m.ScopedLock();
    Critical(owner, t_releasing);
    bool const outer = std::exchange(t_releasing, true);
    lock.unlock();
    t_releasing = outer;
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
  ResetTally(state);
  for (auto _ : state) {
    while (started - finished.load(std::memory_order_acquire) >= kInFlight) {
      std::this_thread::yield();
    }
    ++started;
    Increment(m, finished, state.thread_index());
  }
  while (finished.load(std::memory_order_acquire) < started) {
    std::this_thread::yield();
  }
  ReportTally(state);
}
BENCHMARK_TEMPLATE(BM_ContendedHandOver, v2::Mutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedHandOver, v1::Mutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedHandOver, SpinMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kelvoe::test::RunWithRatios(
      argc, argv,
      {{"BM_ContendedHandOver<v2::Mutex>/real_time/threads:2", "BM_ContendedFifoYardstick/real_time/threads:2"},
       {"BM_ContendedHandOver<v2::Mutex>/real_time/threads:4", "BM_ContendedFifoYardstick/real_time/threads:4"},
       {"BM_ScopedLockRelease<v2::Mutex>", "BM_TryLockUnlock<v2::Mutex>"}});
}
