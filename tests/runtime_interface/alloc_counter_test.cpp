#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Every zero-allocation expectation in the suite leans on the counter, so it
// must see real allocations, on this thread and on others.
TEST(AllocCounter, SeesAllocationsOfThisThreadAndOthers) {
  kelvoe::test::AllocCounter counter;
  auto one = std::make_unique<int>(1);
  std::vector<char> two(100);
  EXPECT_EQ(counter.ThisThread(), 2u);

  kelvoe::test::AllocCounter all;
  std::thread([] { auto p = std::make_unique<long>(3); }).join();
  EXPECT_GE(all.AllThreads(), 1u);
}

}  // namespace
