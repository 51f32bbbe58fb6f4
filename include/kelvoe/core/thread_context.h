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

namespace detail {

inline bool SameOwner(std::weak_ptr<Context> const& a, std::weak_ptr<Context> const& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The fields of `from` that differ, copied into `to`.
[[gnu::noinline]] inline void AssignDiffering(ThreadContext& to, ThreadContext const& from) {
  if (!SameOwner(to.ctx, from.ctx)) to.ctx = from.ctx;
  if (to.exe.name != from.exe.name) to.exe.name = from.exe.name;
  to.exe.index = from.exe.index;
  to.exe.context_id = from.exe.context_id;
  to.served_ctx = from.served_ctx;
}

}  // namespace detail

// to = from, touching only the fields that differ: a task resumed where its
// context is already in place (the common case) costs a few compares, no
// reference count and no string copy. Executor names of equal length are
// told apart on the slow path.
[[gnu::always_inline]] inline void AssignChanged(ThreadContext& to, ThreadContext const& from) {
  bool const same_served = to.served_ctx.has_value() == from.served_ctx.has_value() &&
                           (!to.served_ctx || to.served_ctx->NativeHandle() == from.served_ctx->NativeHandle());
  if (detail::SameOwner(to.ctx, from.ctx) && same_served && to.exe.index == from.exe.index &&
      to.exe.context_id == from.exe.context_id && to.exe.name.size() == from.exe.name.size() &&
      (to.exe.name.empty() || to.exe.name == from.exe.name)) [[likely]] {
    return;
  }
  detail::AssignDiffering(to, from);
}

}  // namespace kelvoe::core::details
