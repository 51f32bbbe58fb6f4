/*
 * Tests Condition, whose Wait() blocks until the condition is settled and returns true for
 * satisfied, false for failed. Tests that need a blocked waiter start Wait() on another thread and
 * call AwaitWaiters() before acting, as otherwise the condition could settle first and the wake-up
 * would go untested.
 */
#include "kelvoe/sync/condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "sync/sync_test_peer.h"

namespace kelvoe::sync {
namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly woken waiter to return; only ever spent when
// checking that something does NOT happen.
constexpr auto kNoWakeProbe = 50ms;

// A condition starts as `initial`, goes through `steps`, and must then answer `expected`. The last
// call decides: starting true, Satisfy() then Fail() gives false.
struct SettledCase {
  char const* name;
  bool initial;
  std::function<void(Condition&)> steps;
  bool expected;
};

TEST(ConditionTest, SettledConditionAnswersAtOnce) {
  SettledCase const cases[] = {
      {"constructed satisfied", true, [](Condition&) {}, true},
      {"satisfied", false, [](Condition& c) { c.Satisfy(); }, true},
      {"failed", false, [](Condition& c) { c.Fail(); }, false},
      {"satisfy after fail", false, [](Condition& c) { c.Fail(), c.Satisfy(); }, true},
      {"fail after satisfy", true, [](Condition& c) { c.Satisfy(), c.Fail(); }, false},
      {"re-armed as satisfied after fail", false, [](Condition& c) { c.Fail(), c.Init(true); }, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Condition cond(c.initial);
    c.steps(cond);
    EXPECT_EQ(cond.Wait(), c.expected);
    EXPECT_EQ(cond.Wait(), c.expected) << "a settled condition stays settled";
    EXPECT_EQ(static_cast<bool>(cond), c.expected);
  }
}

TEST(ConditionTest, InitFalseRearms) {
  Condition cond(true);
  cond.Init(false);
  EXPECT_FALSE(static_cast<bool>(cond));
  auto waiter = std::async(std::launch::async, [&] { return cond.Wait(); });
  ConditionTestPeer::AwaitWaiters(cond, 1);
  cond.Satisfy();
  EXPECT_TRUE(waiter.get());
}

TEST(ConditionTest, SatisfyAndFailWakeEveryWaiter) {
  for (bool satisfy : {true, false}) {
    SCOPED_TRACE(satisfy ? "Satisfy" : "Fail");
    Condition cond(false);
    std::future<bool> waiters[3];
    for (auto& w : waiters) {
      w = std::async(std::launch::async, [&] { return cond.Wait(); });
    }
    ConditionTestPeer::AwaitWaiters(cond, 3);
    satisfy ? cond.Satisfy() : cond.Fail();
    for (auto& w : waiters) {
      EXPECT_EQ(w.get(), satisfy);
    }
  }
}

// Init(true) changes the flag without notifying, so a thread already blocked in Wait() stays there
// until a later Satisfy(), Fail() or destruction.
TEST(ConditionTest, InitWakesNobody) {
  Condition cond(false);
  auto waiter = std::async(std::launch::async, [&] { return cond.Wait(); });
  ConditionTestPeer::AwaitWaiters(cond, 1);

  cond.Init(true);
  // A timeout is the passing result here: the waiter is still blocked after the whole probe.
  EXPECT_EQ(waiter.wait_for(kNoWakeProbe), std::future_status::timeout);
  EXPECT_TRUE(static_cast<bool>(cond));

  // The next wake-up finds the flag that Init set.
  cond.Satisfy();
  EXPECT_TRUE(waiter.get());
}

TEST(ConditionTest, DestructorFailsWaitersAndOutlivesThem) {
  auto cond = std::make_unique<Condition>(false);
  std::future<bool> waiters[2];
  for (auto& w : waiters) {
    // The threads get a raw pointer, so `cond` remains the sole owner and reset() destroys the
    // object while both are inside Wait(). The destructor therefore has to wake them and remain
    // until they have left.
    w = std::async(std::launch::async, [c = cond.get()] { return c->Wait(); });
  }
  ConditionTestPeer::AwaitWaiters(*cond, 2);
  cond.reset();
  for (auto& w : waiters) {
    EXPECT_FALSE(w.get());
  }
}

// With no waiters there is nothing to wake or wait for; leaving each scope without hanging is the
// check, for a condition never settled and for one that failed.
TEST(ConditionTest, DestroyingAnIdleConditionIsSilent) {
  { Condition cond(false); }
  {
    Condition cond(true);
    cond.Fail();
    EXPECT_FALSE(static_cast<bool>(cond));
  }
}

}  // namespace
}  // namespace kelvoe::sync
