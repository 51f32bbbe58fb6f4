#pragma once

#include <cstdint>
#include <source_location>
#include <utility>

#include <fmt/format.h>

#include "kelvoe/core/context.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/default_log_impl.h"
#include "kelvoe/ctx/ctx.h"

namespace kelvoe::audit::component::details {

/// The component's own messages: through the framework logger when the
/// calling thread carries a live framework context, else on standard error.
template <typename... Args>
void ComponentLog(std::uint32_t level, std::source_location const& loc, fmt::format_string<Args...> format,
                  Args&&... args) {
  // Held for the call, so the context cannot end between the test and the use.
  if (auto const alive = core::details::g_thread_ctx.ctx.lock()) {
    auto op = kelvoe::ctx::log(loc);
    op.ctx->Log(level, loc, format, std::forward<Args>(args)...);
    return;
  }
  core::DefaultLogImpl(level, loc, format, std::forward<Args>(args)...);
}

/// ComponentLog for paths that must not throw: a report that fails is lost.
template <typename... Args>
void ComponentLogNoThrow(std::uint32_t level, std::source_location const& loc, fmt::format_string<Args...> format,
                         Args&&... args) noexcept {
  try {
    ComponentLog(level, loc, format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace kelvoe::audit::component::details
