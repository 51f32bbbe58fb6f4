#pragma once

#include "kelvoe/core/context.h"
#include "kelvoe/core/thread_context.h"

namespace kelvoe::core::details {

namespace detail {

// This thread's g_thread_ctx once CurrentThreadContext has looked it up, else
// null. g_thread_ctx has a destructor, so every direct use outside the core
// goes through its TLS wrapper and init call; a plain pointer needs neither.
// Hidden: every library and program that includes this keeps its own copy
// and imports none. Initial-exec: one load from the thread pointer; a library
// loaded later by dlopen takes these few bytes from glibc's static TLS
// reserve.
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]] inline thread_local constinit ThreadContext*
    t_thread_ctx = nullptr;

// The first look-up on a thread, out of line so that the inlined path is a
// load and a test, and calls nothing. Hidden with the pointer it fills, so
// that no other library's copy is called instead.
[[gnu::noinline, gnu::visibility("hidden")]] inline ThreadContext& LookUpThreadContext() noexcept {
  ThreadContext* const p = &g_thread_ctx;
  t_thread_ctx = p;
  return *p;
}

}  // namespace detail

// g_thread_ctx, as the framework's own hot paths reach it.
inline ThreadContext& CurrentThreadContext() noexcept {
  ThreadContext* const p = detail::t_thread_ctx;
  if (p == nullptr) [[unlikely]] return detail::LookUpThreadContext();
  return *p;
}

}  // namespace kelvoe::core::details
