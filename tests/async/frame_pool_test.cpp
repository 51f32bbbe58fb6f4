/*
 * Checks which allocations unifex's frame cache serves itself and which reach the global
 * allocator. Each cache test works on a fresh thread, so blocks left by other tests cannot affect
 * the counts. Results come back through captured locals, read after the join. Every test is
 * skipped when the cache is compiled out.
 */
#include <unifex/detail/frame_pool.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"

namespace {

namespace frame = unifex::_frame;

class FramePool : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (!frame::enabled) GTEST_SKIP() << "the frame cache is off in sanitizer builds";
  }
};

TEST_F(FramePool, ABlockFreedOnAnotherThreadServesThatThreadNext) {
  void* made_here = frame::allocate(200);
  void* reused_there = nullptr;
  std::uint64_t there_allocs = 0;
  std::thread([&] {
    frame::deallocate(made_here, 200);
    // Starts after the free, so it counts only what the next allocate takes from the global
    // allocator.
    kelvoe::test::AllocCounter counter;
    // Any size of the same class gets the block.
    reused_there = frame::allocate(220);
    there_allocs = counter.ThisThread();
    frame::deallocate(reused_there, 220);
  }).join();
  EXPECT_EQ(reused_there, made_here);
  EXPECT_EQ(there_allocs, 0u);
}

// Past its bound, a thread's cache hands blocks back to the global
// allocator, so a thread that only frees cannot hoard memory.
TEST_F(FramePool, EachClassKeepsAtMostItsBound) {
  // Eight blocks over the bound: freeing all n keeps max_cached of them, so the second round must
  // fetch exactly 8 anew.
  std::size_t const n = frame::max_cached + 8;
  std::uint64_t refills = 0;
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(frame::allocate(500));
    for (void* b : blocks) frame::deallocate(b, 500);
    // clear() keeps the vector's capacity, so the counted push_backs add no allocations of their
    // own.
    blocks.clear();
    kelvoe::test::AllocCounter counter;
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(frame::allocate(500));
    refills = counter.ThisThread();
    for (void* b : blocks) frame::deallocate(b, 500);
  }).join();
  EXPECT_EQ(refills, n - frame::max_cached);
}

// What a thread has cached goes back to the global allocator when it ends.
TEST_F(FramePool, AThreadsCacheIsEmptiedWhenItEnds) {
  constexpr int kBlocks = 5;
  void* blocks[kBlocks];
  std::uint64_t before = 0;
  std::uint64_t released_while_running = 0;
  std::thread([&] {
    for (void*& b : blocks) b = frame::allocate(100);
    before = kelvoe::test::TotalReleases();
    for (void* b : blocks) frame::deallocate(b, 100);
    released_while_running = kelvoe::test::TotalReleases() - before;
  }).join();
  EXPECT_EQ(released_while_running, 0u);
  // A lower bound, since ending the thread may release other memory besides the five blocks.
  EXPECT_GE(kelvoe::test::TotalReleases() - before, static_cast<std::uint64_t>(kBlocks));
}

TEST_F(FramePool, LargeBlocksGoStraightToTheGlobalAllocator) {
  // One byte more than granule * classes, the largest size the classes cover.
  std::size_t const large = frame::granule * frame::classes + 1;
  void* first = frame::allocate(large);
  frame::deallocate(first, large);
  kelvoe::test::AllocCounter counter;
  void* second = frame::allocate(large);
  EXPECT_EQ(counter.ThisThread(), 1u);
  frame::deallocate(second, large);
}

}  // namespace
