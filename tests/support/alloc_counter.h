#pragma once

#include <cstdint>

// Counting global allocation functions for tests. Linking the target
// kelvoe-test-support replaces every form of the global operator new and
// delete with versions that count each successful allocation, per thread and
// process-wide, and each release process-wide. Allocations made inside shared
// libraries reach the same functions.
namespace kelvoe::test {

// Allocations made so far by the calling thread.
std::uint64_t ThreadAllocations() noexcept;

// Allocations made so far by all threads.
std::uint64_t TotalAllocations() noexcept;

// Blocks given back so far by all threads (non-null operator delete calls).
std::uint64_t TotalReleases() noexcept;

// Counts the allocations made between its construction and a call of
// ThisThread() or AllThreads():
//
//   kelvoe::test::AllocCounter counter;
//   DoWork();
//   EXPECT_EQ(counter.ThisThread(), 0u);
class AllocCounter {
 public:
  AllocCounter() noexcept : thread_start_(ThreadAllocations()), total_start_(TotalAllocations()) {}

  // Allocations of the thread that runs this call since construction; only
  // meaningful on the constructing thread.
  std::uint64_t ThisThread() const noexcept { return ThreadAllocations() - thread_start_; }

  // Allocations of every thread since construction.
  std::uint64_t AllThreads() const noexcept { return TotalAllocations() - total_start_; }

 private:
  std::uint64_t thread_start_;
  std::uint64_t total_start_;
};

}  // namespace kelvoe::test
