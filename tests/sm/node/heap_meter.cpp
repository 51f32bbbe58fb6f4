/*
 * Replaces the global new and delete operators so that tests can measure heap use and make
 * allocations fail. Every form of new here ends in Allocate and every form of delete in Release,
 * and both share a set of atomics with the functions in the heap namespace. Bytes are counted as
 * malloc_usable_size reports them, so totals can be higher than what was asked for. Memory taken
 * straight from malloc is not counted.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

constexpr std::int64_t kNoCeiling = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Read on every allocation, written seldom: no contention.
constinit std::atomic<bool> g_counting{true};
// constinit sets these values before any dynamic initialization, as constructors of static objects
// may already allocate.
constinit std::atomic<std::int64_t> g_live{0};
constinit std::atomic<std::int64_t> g_peak{0};
constinit std::atomic<std::int64_t> g_ceiling{kNoCeiling};
constinit std::atomic<std::size_t> g_largest{kNoLimit};
constinit std::atomic<std::size_t> g_failed{0};

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  bool const counting = g_counting.load(std::memory_order_relaxed);
  // The single-size limit holds even with counting off, the ceiling only with it on. With a
  // ceiling of 1000 and 900 live, a request for 100 passes and one for 101 fails.
  if (size > g_largest.load(std::memory_order_relaxed) ||
      (counting && g_live.load(std::memory_order_relaxed) + static_cast<std::int64_t>(size) >
                       g_ceiling.load(std::memory_order_relaxed))) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    // malloc may return null for size 0, but new must not do so on success, so at least one byte
    // is requested.
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (!counting) return p;
  // Release can ask for the same usable size from the pointer alone, so no size has to be stored.
  auto const usable = static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t const live = g_live.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into peak. If live is 120 and another thread has just
  // stored 130, the loop ends and 130 stays.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  // The flag is read at release, so live only balances if a block is allocated and freed under the
  // same setting. The size must be read before free.
  if (g_counting.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

std::size_t Alignment(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

namespace kelvoe::sm::test::heap {

std::int64_t Live() noexcept { return g_live.load(); }
std::int64_t Peak() noexcept { return g_peak.load(); }
void ResetPeak() noexcept { g_peak = g_live.load(); }
void Count(bool on) noexcept { g_counting = on; }
void FailAbove(std::int64_t ceiling) noexcept { g_ceiling = ceiling; }
void FailLargerThan(std::size_t largest) noexcept { g_largest = largest; }
void FailNone() noexcept {
  g_ceiling = kNoCeiling;
  g_largest = kNoLimit;
}
std::size_t Failed() noexcept { return g_failed.load(); }

}  // namespace kelvoe::sm::test::heap

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
// The nothrow forms hand on the null from Allocate instead of throwing bad_alloc.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return Allocate(size, kPlain); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return Allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, Alignment(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, Alignment(a)); }
void* operator new(std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return Allocate(size, Alignment(a));
}
void* operator new[](std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return Allocate(size, Alignment(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { Release(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { Release(p); }
// Blocks from posix_memalign are also released with free, so the alignment can be ignored.
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { Release(p); }
