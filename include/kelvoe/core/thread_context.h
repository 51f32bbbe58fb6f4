#pragma once

#include <memory>
#include <optional>

#include "kelvo/rpc/context_ref.h"
#include "kelvoe/core/res.h"

namespace kelvoe::core {
class Context;
}  // namespace kelvoe::core

namespace kelvoe::core::details {

// What framework code needs to know about the place it runs in: the module's
// core context, the executor it runs on and the request it serves. Every task
// copies the creating thread's value and puts it back on each resumption.
struct ThreadContext {
  // Empty on a thread outside the framework.
  std::weak_ptr<Context> ctx;
  // Unset: the code runs inline on whatever thread delivered it.
  res::Executor exe;
  // The request being served, set by the serving path only.
  std::optional<kelvo::rpc::ContextRef> served_ctx;
};

// to = from, touching only the fields that differ: a task resumed where its
// context is already in place (the common case) costs no reference count
// and no string copy.
[[gnu::always_inline]] inline void AssignChanged(ThreadContext& to, ThreadContext const& from) {
  if (to.ctx.owner_before(from.ctx) || from.ctx.owner_before(to.ctx)) [[unlikely]] {
    to.ctx = from.ctx;
  }
  if (to.exe.index != from.exe.index || to.exe.context_id != from.exe.context_id ||
      to.exe.name.size() != from.exe.name.size()) [[unlikely]] {
    to.exe = from.exe;
  } else if (!to.exe.name.empty() && to.exe.name != from.exe.name) [[unlikely]] {
    to.exe.name = from.exe.name;
  }
  to.served_ctx = from.served_ctx;
}

}  // namespace kelvoe::core::details
