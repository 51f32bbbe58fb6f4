// The locks inside a module: thread contexts across a hand-over, and the
// spin mutex giving its executor back while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/loopback/executor.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sync/mutex.h"
#include "kelvoe/sync/spin_mutex.h"
#include "sync/task_driver.h"

namespace kelvoe::sync {
namespace {

using namespace std::chrono_literals;
using core::details::g_thread_ctx;

// Generous: only a broken lock ever waits this long.
constexpr auto kHangGuard = 10s;

kelvo::loopback::RuntimeOptions WithWorker() {
  kelvo::loopback::RuntimeOptions options;
  options.executors.push_back({"worker", kelvo::loopback::ExecutorKind::kSingleThread, 1});
  return options;
}

// The waiter runs on the unlocking thread, but with the context it was
// made with, and leaves that context on the thread when Unlock() returns.
TEST(MutexHostTest, HandedOverWaiterRunsWithItsOwnThreadContext) {
  host::Host host;
  auto& a = host.AddModule("a");
  auto& b = host.AddModule("b");
  v2::Mutex mutex;
  ASSERT_TRUE(mutex.TryLock());

  test::TaskDriver driver;
  std::shared_ptr<core::Context> seen;
  {
    auto scope = a.Enter();
    driver.Start([](v2::Mutex& m, std::shared_ptr<core::Context>& seen) -> co::Task<void> {
      auto lock = co_await m.ScopedLock();
      seen = g_thread_ctx.ctx.lock();
    }(mutex, seen));
  }

  std::shared_ptr<core::Context> left;
  auto unlocker = b.Thread([&] {
    mutex.Unlock();
    left = g_thread_ctx.ctx.lock();
  });
  unlocker.join();
  EXPECT_EQ(seen, a.Context());
  EXPECT_EQ(left, a.Context());
  EXPECT_TRUE(driver.AllDone());
}

// One executor thread: the waiting Lock must yield, or the release queued
// behind it could never run.
TEST(SpinMutexHostTest, WaitingLockYieldsToItsExecutor) {
  host::Host host(WithWorker());
  auto& module = host.AddModule("m");
  SpinMutex mutex(3);
  ASSERT_TRUE(mutex.TryLock());
  std::vector<std::string> order;  // touched on the worker thread only
  std::promise<void> done;
  auto waiter = [&]() -> co::Task<void> {
    order.push_back("waiting");
    module.Execute("worker", [&] {
      order.push_back("released");
      mutex.Unlock();
    });
    co_await mutex.Lock();
    order.push_back("acquired");
    EXPECT_TRUE(host.Runtime().FindExecutor("worker")->IsCurrent());
    mutex.Unlock();
    done.set_value();
  };
  module.Execute("worker", [&] { module.Context()->scope.spawn(waiter()); });

  auto finished = done.get_future();
  if (finished.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the waiting Lock never gave its executor back";
    mutex.Unlock();
    finished.wait();
  }
  host.Shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"waiting", "released", "acquired"}));
}

}  // namespace
}  // namespace kelvoe::sync
