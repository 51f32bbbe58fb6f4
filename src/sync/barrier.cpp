/*
 * Counts arrivals down in one atomic and lets the last of a phase release the others through a
 * condition.
 */
#include "kelvoe/sync/barrier.h"

#include <stdexcept>
#include <string>

namespace kelvoe::sync {

namespace {

std::int64_t CheckedCount(std::int64_t count) {
  if (count < 1) {
    throw std::invalid_argument("Barrier needs at least one party, got " + std::to_string(count));
  }
  return count;
}

}  // namespace

Barrier::Barrier(std::int64_t count) : count_(CheckedCount(count)), remaining_(count_) {}

void Barrier::Init() { condition_.Init(false); }

void Barrier::Wait() {
  if (remaining_.fetch_sub(1) - 1 != 0) {
    condition_.Wait();
    return;
  }
  // Refilled before the release, so that a released thread cannot arrive again on a spent count.
  remaining_.exchange(count_);
  condition_.Satisfy();
}

}  // namespace kelvoe::sync
