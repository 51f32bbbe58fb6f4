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

// The unset executor: code runs inline on whatever thread delivered it.
inline res::Executor const kNoExecutor{};

namespace detail {

inline bool SameOwner(std::weak_ptr<Context> const& a, std::weak_ptr<Context> const& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

inline bool SameExecutor(res::Executor const& a, res::Executor const& b) noexcept {
  return a.index == b.index && a.context_id == b.context_id && a.name.size() == b.name.size() &&
         (a.name.empty() || a.name == b.name);
}

inline bool SameServed(std::optional<kelvo::rpc::ContextRef> const& a,
                       std::optional<kelvo::rpc::ContextRef> const& b) noexcept {
  return a.has_value() == b.has_value() && (!a || a->NativeHandle() == b->NativeHandle());
}

// The fields that differ, copied into `to`.
[[gnu::noinline]] inline void SetDiffering(ThreadContext& to, std::weak_ptr<Context> const& ctx,
                                           res::Executor const& exe,
                                           std::optional<kelvo::rpc::ContextRef> const& served) {
  if (!SameOwner(to.ctx, ctx)) to.ctx = ctx;
  if (!SameExecutor(to.exe, exe)) to.exe = exe;
  to.served_ctx = served;
}

}  // namespace detail

// Puts {ctx, exe, served} into `to`, touching only the fields that differ: a
// context that is already in place (the common case when a task resumes)
// costs a few compares, no reference count and no string copy. Executor
// names are compared out of line, so that the common path of code served
// inline, which names no executor, calls nothing.
[[gnu::always_inline]] inline void SetChanged(ThreadContext& to, std::weak_ptr<Context> const& ctx,
                                              res::Executor const& exe,
                                              std::optional<kelvo::rpc::ContextRef> const& served) {
  if (detail::SameOwner(to.ctx, ctx) && detail::SameServed(to.served_ctx, served) && to.exe.index == exe.index &&
      to.exe.context_id == exe.context_id && to.exe.name.empty() && exe.name.empty()) [[likely]] {
    return;
  }
  detail::SetDiffering(to, ctx, exe, served);
}

// to = from, as SetChanged does it.
[[gnu::always_inline]] inline void AssignChanged(ThreadContext& to, ThreadContext const& from) {
  SetChanged(to, from.ctx, from.exe, from.served_ctx);
}

}  // namespace kelvoe::core::details
