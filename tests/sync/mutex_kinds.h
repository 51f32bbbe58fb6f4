#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvoe/sync/async_mutex.h"
#include "kelvoe/sync/mutex.h"
#include "kelvoe/sync/spin_mutex.h"
#include "sync/task_driver.h"

namespace kelvoe::sync::test {

// The three coroutine locks, for tests that hold for all of them. None of
// them moves, so they are made on the heap.
template <class M>
std::unique_ptr<M> MakeMutex() {
  if constexpr (std::is_same_v<M, SpinMutex>) {
    return std::make_unique<M>(3);
  } else {
    return std::make_unique<M>();
  }
}

// Takes the lock, notes its name, parks at its gate while holding the lock,
// then releases it and notes that the release returned.
template <class M>
co::Task<void> Holder(M& m, Gate& gate, std::vector<std::string>& log, std::string name) {
  auto lock = co_await m.ScopedLock();
  log.push_back(name);
  co_await gate.Wait();
  lock.unlock();
  log.push_back(name + " released");
}

}  // namespace kelvoe::sync::test
