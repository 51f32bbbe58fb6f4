#pragma once

#include <memory>
#include <source_location>

#include "kelvoe/core/context.h"
#include "kelvoe/core/detail/current_thread_context.h"
#include "kelvoe/panic/panic.h"

namespace kelvoe::core::details {

// The calling thread's core context. Stops the process with "Broken context !"
// at `loc` when the thread carries no live one: framework code must not run
// outside a module.
inline std::shared_ptr<Context> ExpectContext(std::source_location const& loc = std::source_location::current()) {
  auto ctx = CurrentThreadContext().ctx.lock();
  if (!ctx) panic_details::Panic(loc).wtf("Broken context !");
  return ctx;
}

}  // namespace kelvoe::core::details
