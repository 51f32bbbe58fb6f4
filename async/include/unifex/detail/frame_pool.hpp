#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace unifex::_frame {

// A per-thread cache of small heap blocks for coroutine frames and spawn
// records, which are made and freed at a high rate, often on different
// threads. A block freed on any thread goes to that thread's cache, up to a
// bound per size class; past it, and for large blocks, the global operator
// new and delete serve. Every cached block came from the global operator
// new and goes back to it when its thread ends.
//
// Off under ThreadSanitizer and AddressSanitizer: a cached block would carry
// its previous life into the next one, so the sanitizers could no longer see
// a use after free of a frame, nor a race with its release.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool enabled = false;
#else
inline constexpr bool enabled = true;
#endif

inline constexpr std::size_t granule = 64;
inline constexpr std::size_t classes = 16;  // blocks of up to 1 KiB
inline constexpr std::uint32_t max_cached = 32;

struct block {
  block* next;
};

// Trivially constructed and destroyed, so reaching it costs no guard or
// init call. `armed`: this thread's drain at exit is set up and the thread
// has not begun to end, so a release may keep its block here.
struct thread_cache {
  block* head[classes];
  std::uint32_t count[classes];
  bool armed;
  // The thread is ending: blocks go straight back to the global allocator.
  bool closed;
};

// Initial-exec, as the task's inline marker (task.hpp).
[[gnu::tls_model("initial-exec")]] inline thread_local thread_cache t_cache{};

inline void drain(thread_cache& c) noexcept {
  for (std::size_t i = 0; i < classes; ++i) {
    while (block* b = c.head[i]) {
      c.head[i] = b->next;
      ::operator delete(static_cast<void*>(b));
    }
    c.count[i] = 0;
  }
}

// Empties the thread's cache when the thread ends; later releases on this
// thread (from destructors of other thread-locals) bypass the cache.
struct drain_at_exit {
  ~drain_at_exit() {
    t_cache.armed = false;
    t_cache.closed = true;
    drain(t_cache);
  }
};

inline void push(thread_cache& c, void* p, std::size_t cls) noexcept {
  auto* b = static_cast<block*>(p);
  b->next = c.head[cls];
  c.head[cls] = b;
  ++c.count[cls];
}

// A release that the fast path does not take: the class is full, the thread
// has not armed its drain yet, or it is ending.
[[gnu::noinline]] inline void deallocate_slow(void* p, std::size_t cls) noexcept {
  thread_cache& c = t_cache;
  if (c.closed || c.count[cls] >= max_cached) {
    ::operator delete(p);
    return;
  }
  // Constructing it registers its destructor for this thread.
  static thread_local drain_at_exit d;
  (void)d;
  c.armed = true;
  push(c, p, cls);
}

[[gnu::always_inline]] inline void* allocate(std::size_t size) {
  if constexpr (enabled) {
    std::size_t const cls = (size - 1) / granule;
    if (cls < classes) {
      thread_cache& c = t_cache;
      if (block* b = c.head[cls]) {
        c.head[cls] = b->next;
        --c.count[cls];
        return b;
      }
      return ::operator new((cls + 1) * granule);
    }
  }
  return ::operator new(size);
}

[[gnu::always_inline]] inline void deallocate(void* p, std::size_t size) noexcept {
  if constexpr (enabled) {
    std::size_t const cls = (size - 1) / granule;
    if (cls < classes) {
      thread_cache& c = t_cache;
      if (c.armed && c.count[cls] < max_cached) [[likely]] {
        push(c, p, cls);
      } else {
        deallocate_slow(p, cls);
      }
      return;
    }
  }
  ::operator delete(p);
}

// Gives a type's heap objects the cache: derive from it (promises, records
// made with new).
struct pooled {
  static void* operator new(std::size_t size) { return allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { deallocate(p, size); }
  // Over-aligned objects bypass the cache, whose blocks have the global
  // allocator's default alignment.
  static void* operator new(std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
  static void operator delete(void* p, [[maybe_unused]] std::size_t size, std::align_val_t align) noexcept {
    // Clang before 19 declares the sized forms only with -fsized-deallocation.
#if defined(__cpp_sized_deallocation)
    ::operator delete(p, size, align);
#else
    ::operator delete(p, align);
#endif
  }
};

}  // namespace unifex::_frame
