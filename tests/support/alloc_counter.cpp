/*
 * Replaces the global operator new and delete so that tests can read how many blocks were
 * allocated and released. The throwing forms retry through the new-handler around the same helpers
 * that the nothrow forms call directly, and every delete form ends in Release(). A block is
 * counted only once it has been obtained, so a failed attempt leaves the counters alone.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Plain zero-initialised thread-local: no dynamic initialisation, so it is
// safe to touch from the very first allocation of any thread.
constinit thread_local std::uint64_t t_allocations = 0;
// Only ever incremented; relaxed is enough for a counter read after the work
// it counts has been joined.
constinit std::atomic<std::uint64_t> g_allocations{0};
constinit std::atomic<std::uint64_t> g_releases{0};

// Runs inside operator new, so it must not allocate: that would re-enter the operator and recurse.
void Count() noexcept {
  ++t_allocations;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// One function serves plain and aligned blocks because memory from posix_memalign is also given
// back with free. Null returns early to keep it out of the release count.
void Release(void* p) noexcept {
  if (p == nullptr) return;
  g_releases.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

void* Allocate(std::size_t size) noexcept {
  // malloc(0) may return null, which the callers would take for exhaustion, so an empty request
  // asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    Count();
  }
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) noexcept {
  std::size_t alignment = static_cast<std::size_t>(align);
  // posix_memalign rejects alignments that are not a multiple of the pointer size. With 8-byte
  // pointers, a request for 4 is raised to 8, which still satisfies it.
  if (alignment < sizeof(void*)) {
    alignment = sizeof(void*);
  }
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  Count();
  return p;
}

void* AllocateOrThrow(std::size_t size) {
  // A handler that returns may have freed memory, so the allocation is tried again; one that
  // throws ends the loop. The handler is fetched anew each round because it may have installed
  // another or removed itself.
  for (;;) {
    if (void* p = Allocate(size)) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t align) {
  for (;;) {
    if (void* p = AllocateAligned(size, align)) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

namespace kelvoe::test {

std::uint64_t ThreadAllocations() noexcept { return t_allocations; }

std::uint64_t TotalAllocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

std::uint64_t TotalReleases() noexcept { return g_releases.load(std::memory_order_relaxed); }

}  // namespace kelvoe::test

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAlignedOrThrow(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAlignedOrThrow(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
