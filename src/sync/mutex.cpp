/*
 * Packs the lock and a stack of new arrivals into one atomic word. Waiters push themselves with a
 * compare-exchange; Unlock() takes the whole stack at once and reverses it into a list that
 * belongs to the holder. Later unlocks serve that list first and return to the word only when it
 * is empty.
 */
#include "kelvoe/sync/mutex.h"

#include <cassert>

namespace kelvoe::sync::v2 {

bool Mutex::Awaiter::await_ready() const noexcept { return mutex->TryLock(); }

bool Mutex::Awaiter::await_suspend(std::coroutine_handle<> h) noexcept {
  handle = h;
  return mutex->LockAndSuspend(this);
}

Mutex::Mutex() noexcept : state_(UnlockedState()) {}

Mutex::~Mutex() {
  assert(state_.load(std::memory_order_relaxed) == UnlockedState() && waiters_ == nullptr &&
         "mutex destroyed while held or awaited");
}

bool Mutex::TryLock() noexcept {
  std::uintptr_t expected = UnlockedState();
  return state_.compare_exchange_strong(expected, 0);
}

bool Mutex::LockAndSuspend(Awaiter* a) noexcept {
  std::uintptr_t const unlocked = UnlockedState();
  std::uintptr_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (s == unlocked) {
      // A failed exchange, which may be spurious, reloads `s`, so the next turn chooses its branch
      // anew.
      if (state_.compare_exchange_weak(s, 0)) {
        return false;
      }
    } else {
      a->next = reinterpret_cast<Awaiter*>(s);
      if (state_.compare_exchange_weak(s, reinterpret_cast<std::uintptr_t>(a))) {
        return true;
      }
    }
  }
}

void Mutex::Unlock() noexcept {
  if (Awaiter* w = waiters_) {
    // Advanced before the resume, because the resumed coroutine may itself unlock, and its record
    // may be gone afterwards.
    waiters_ = w->next;
    w->handle.resume();
    return;
  }
  std::uintptr_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (s == 0) {
      if (state_.compare_exchange_weak(s, UnlockedState())) {
        return;
      }
      continue;
    }
    assert(s != UnlockedState() && "unlock of an unlocked mutex");
    break;
  }
  // Reverse the arrival stack in one pass so the oldest comes first.
  auto* newest = reinterpret_cast<Awaiter*>(state_.exchange(0));
  Awaiter* oldest_first = nullptr;
  while (newest != nullptr) {
    Awaiter* older = newest->next;
    newest->next = oldest_first;
    oldest_first = newest;
    newest = older;
  }
  // Arrivals A, B, C were stacked as C, B, A: A resumes now, B and C stay listed, and the word
  // still reads locked.
  waiters_ = oldest_first->next;
  oldest_first->handle.resume();
}

co::Task<void> Mutex::Lock() { co_await Awaiter{this, {}, nullptr}; }

co::Task<std::unique_lock<Mutex>> Mutex::ScopedLock() {
  co_await Lock();
  co_return std::unique_lock<Mutex>(*this, std::adopt_lock);
}

}  // namespace kelvoe::sync::v2
