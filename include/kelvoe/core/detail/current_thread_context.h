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

}  // namespace detail

// g_thread_ctx, as the framework's own hot paths reach it.
inline ThreadContext& CurrentThreadContext() noexcept {
  ThreadContext* p = detail::t_thread_ctx;
  if (p == nullptr) [[unlikely]] {
    p = &g_thread_ctx;
    detail::t_thread_ctx = p;
  }
  return *p;
}

}  // namespace kelvoe::core::details
