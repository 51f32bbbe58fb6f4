#include "kelvoe/sync/barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>

#include "sync/sync_test_peer.h"

namespace kelvoe::sync {
namespace {

TEST(BarrierTest, RefusesFewerThanOneParty) {
  for (std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(count);
    EXPECT_THROW(Barrier{count}, std::invalid_argument);
  }
}

TEST(BarrierTest, SinglePartyNeverBlocks) {
  Barrier barrier(1);
  barrier.Wait();
  EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 1);
  barrier.Init();
  barrier.Wait();
  EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 1);
}

// Two threads arrive and block; the third arrival (this thread) releases both
// without blocking, and the next phase, after Init(), counts from three again.
TEST(BarrierTest, LastOfThreeReleasesTheOthers) {
  Barrier barrier(3);
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase);
    std::atomic<int> returned{0};
    auto arrive = [&] {
      barrier.Wait();
      returned.fetch_add(1);
    };
    auto a = std::async(std::launch::async, arrive);
    auto b = std::async(std::launch::async, arrive);
    ConditionTestPeer::AwaitWaiters(BarrierTestPeer::Cond(barrier), 2);
    EXPECT_EQ(returned.load(), 0);
    EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 1);

    barrier.Wait();
    a.get();
    b.get();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 3);
    barrier.Init();
  }
}

TEST(BarrierTest, StaysOpenUntilInit) {
  Barrier barrier(2);
  auto first = std::async(std::launch::async, [&] { barrier.Wait(); });
  ConditionTestPeer::AwaitWaiters(BarrierTestPeer::Cond(barrier), 1);
  barrier.Wait();
  first.get();

  // No Init(): arrivals pass straight through while the count runs on.
  barrier.Wait();
  EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 1);
  barrier.Wait();
  EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 2);
  barrier.Wait();
  EXPECT_EQ(BarrierTestPeer::Remaining(barrier), 1);
}

}  // namespace
}  // namespace kelvoe::sync
