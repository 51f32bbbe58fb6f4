#pragma once

#include "kelvoe/sync/condition.h"

#include <atomic>
#include <cstdint>

namespace kelvoe::sync {

// A count-down meeting point for a fixed number of threads. Early arrivals
// block their thread until the last arrival of the phase releases them.
//
// After a phase the barrier stays open: every Wait() returns at once until
// the owner calls Init(), which it does only after every party of the
// finished phase has returned from Wait(). Arrivals beyond `count` in one
// phase count towards the next.
class Barrier {
 public:
  // `count` parties per phase; throws std::invalid_argument when count < 1,
  // since no arrival could then ever end a phase.
  explicit Barrier(std::int64_t count);

  Barrier(Barrier const&) = delete;
  Barrier& operator=(Barrier const&) = delete;
  Barrier(Barrier&&) = delete;
  Barrier& operator=(Barrier&&) = delete;

  // Re-arms the barrier for the next phase; the counts are left alone.
  void Init();

  // Arrives at the barrier. Blocks the calling thread unless this is the
  // last arrival of the phase, which refills the count and releases the
  // others; every caller goes on on its own thread.
  void Wait();

 private:
  friend struct BarrierTestPeer;

  Condition condition_{false};
  std::int64_t count_;
  // Parties still to arrive in the current phase; changed only by seq_cst
  // read-modify-writes (a decrement per arrival, an exchange to refill).
  std::atomic<std::int64_t> remaining_;
};

}  // namespace kelvoe::sync
