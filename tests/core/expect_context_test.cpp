/*
 * Checks that ExpectContext returns the thread's context while that is alive, and otherwise ends
 * the process with the broken-context panic line.
 */
#include "kelvoe/core/expect_context.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/fake_core.h"

namespace kelvoe::core::details {
namespace {

constexpr char kBrokenContext[] = "\\[panic\\(\\)\\.wtf\\] Broken context ! @[^ ]*expect_context_test\\.cpp:[0-9]+";

TEST(ExpectContextTest, ReturnsTheThreadsLiveContext) {
  test::FakeCore fake;
  auto module = fake.MakeContext();
  ThreadContext tc;
  tc.ctx = module;
  test::ScopedThreadContext scoped(tc);
  EXPECT_EQ(ExpectContext(), module);
}

TEST(ExpectContextDeathTest, StopsOnAFreshThread) {
  // In this style the child process runs the test binary anew, which suits a statement that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { (void)ExpectContext(); }).join(), kBrokenContext);
}

TEST(ExpectContextDeathTest, StopsAfterTheCoreContextDied) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // All of this runs in the child, so the thread context it leaves behind reaches no other test.
  EXPECT_DEATH(
      {
        test::FakeCore fake;
        auto module = fake.MakeContext();
        ThreadContext tc;
        tc.ctx = module;
        g_thread_ctx = tc;
        module.reset();
        (void)ExpectContext();
      },
      kBrokenContext);
}

}  // namespace
}  // namespace kelvoe::core::details
