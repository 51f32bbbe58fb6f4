#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

constinit std::atomic<std::size_t> g_live{0};
constinit std::atomic<std::size_t> g_peak{0};
constinit std::atomic<std::size_t> g_ceiling{kNoLimit};
constinit std::atomic<std::size_t> g_largest{kNoLimit};
constinit std::atomic<std::size_t> g_failed{0};

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size > g_largest.load(std::memory_order_relaxed) ||
      g_live.load(std::memory_order_relaxed) + size > g_ceiling.load(std::memory_order_relaxed)) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::size_t const usable = malloc_usable_size(p);
  std::size_t const live = g_live.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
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
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

std::size_t Alignment(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

namespace kelvoe::sm::test::heap {

std::size_t Live() noexcept { return g_live.load(); }
std::size_t Peak() noexcept { return g_peak.load(); }
void ResetPeak() noexcept { g_peak = g_live.load(); }
void FailAbove(std::size_t ceiling) noexcept { g_ceiling = ceiling; }
void FailLargerThan(std::size_t largest) noexcept { g_largest = largest; }
void FailNone() noexcept {
  g_ceiling = kNoLimit;
  g_largest = kNoLimit;
}
std::size_t Failed() noexcept { return g_failed.load(); }

}  // namespace kelvoe::sm::test::heap

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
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
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { Release(p); }
