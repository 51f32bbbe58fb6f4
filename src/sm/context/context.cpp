#include "kelvoe/sm/context.h"

#include <exception>
#include <source_location>
#include <utility>

#include <fmt/format.h>

#include "kelvoe/core/context/detail/report.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/core/expect_context.h"

namespace kelvoe::sm {

using pontix::protocol::SmAction;
using pontix::protocol::SmFallback;
using pontix::protocol::SmOpStatus;

struct Context::Link {
  Link(std::string module, Context* self) : module(std::move(module)), self(self) {}

  std::string const module;
  std::mutex mutex;
  // Null once the context is gone; guarded by `mutex`, like its hooks.
  Context* self;
};

namespace {

// A hook that throws must not take the request down with it: the request is
// answered as if the hook were not set.
template <typename Call>
bool CallHook(std::string_view hook, std::string const& module, Call&& call) {
  try {
    call();
    return true;
  } catch (...) {
    if (auto core = core::details::g_thread_ctx.ctx.lock()) {
      core::details::ReportError(*core, std::source_location::current(), "Hook [{}] of module [{}] failed: {}", hook,
                                 module, core::details::DescribeException(std::current_exception()));
    }
    return false;
  }
}

// Requests call copies of a hook, made under the lock; the copies share one
// callable, so a hook that changes its own captures keeps them from one
// request to the next.
template <typename Hook>
Hook Shared(Hook hook) {
  if (!hook) return hook;
  return [shared = std::make_shared<Hook>(std::move(hook))](auto const& arg) { return (*shared)(arg); };
}

}  // namespace

Context::Context(std::string_view const& name) : link_(std::make_shared<Link>(std::string(name), this)) {
  action_service = core::details::ExpectContext()->srv().InitFunc<SmAction, SmOpStatus>(
      fmt::format("/_/kelvoe/sm/rpc/module_state_switch/{}", name));
  fallback_service = core::details::ExpectContext()->srv().InitFunc<SmFallback, SmOpStatus>(
      fmt::format("/_/kelvoe/sm/rpc/module_fallback/{}", name));
  ctx::init::ServeInline(action_service,
                         [link = link_](SmAction const& action, SmOpStatus& reply) { ServeAction(*link, action, reply); });
  ctx::init::ServeInline(fallback_service, [link = link_](SmFallback const& fallback, SmOpStatus& reply) {
    ServeFallback(*link, fallback, reply);
  });
}

Context::~Context() {
  std::lock_guard lock(link_->mutex);
  link_->self = nullptr;
}

void Context::SetOnActivate(TransitionHook hook) {
  hook = Shared(std::move(hook));
  // The previous hook is destroyed after the lock is released.
  std::lock_guard lock(link_->mutex);
  on_activate.swap(hook);
}

void Context::SetOnDeactivate(TransitionHook hook) {
  hook = Shared(std::move(hook));
  std::lock_guard lock(link_->mutex);
  on_deactivate.swap(hook);
}

void Context::SetOnFallback(FallbackHook hook) {
  hook = Shared(std::move(hook));
  std::lock_guard lock(link_->mutex);
  on_fallback.swap(hook);
}

void Context::SetOnFallbackDone(FallbackHook hook) {
  hook = Shared(std::move(hook));
  std::lock_guard lock(link_->mutex);
  on_fallback_done.swap(hook);
}

Transition Context::Convert(SmAction const& action) {
  return Transition{action.previous_state(), action.next_state(), action.parameter()};
}

Fallback Context::Convert(SmFallback const& fallback) {
  return Fallback{fallback.current_state(), fallback.diag_code(), fallback.parameter()};
}

SmOpStatus Context::Convert(OpStatus&& status) {
  SmOpStatus out;
  out.set_has_value(true);
  out.set_code(status.code);
  out.set_message(status.message);
  return out;
}

void Context::ServeAction(Link& link, SmAction const& action, SmOpStatus& reply) {
  Transition const transition = Convert(action);
  TransitionHook hook;
  std::string_view hook_name;
  {
    // A copy, so the hook runs unlocked and a setter may replace it meanwhile.
    std::lock_guard lock(link.mutex);
    if (link.self == nullptr) return;
    if (action.type() == SmAction::Type_ACTIVATE) {
      hook = link.self->on_activate;
      hook_name = "on_activate";
    } else if (action.type() == SmAction::Type_DEACTIVATE) {
      hook = link.self->on_deactivate;
      hook_name = "on_deactivate";
    }
  }
  if (!hook) return;
  CallHook(hook_name, link.module, [&] { reply = Convert(hook(transition)); });
}

void Context::ServeFallback(Link& link, SmFallback const& fallback, SmOpStatus&) {
  Fallback const notice = Convert(fallback);
  FallbackHook hook;
  std::string_view hook_name;
  {
    std::lock_guard lock(link.mutex);
    if (link.self == nullptr) return;
    if (fallback.type() == SmFallback::Type_FALLBACK) {
      hook = link.self->on_fallback;
      hook_name = "on_fallback";
    } else if (fallback.type() == SmFallback::Type_FALLBACK_DONE) {
      hook = link.self->on_fallback_done;
      hook_name = "on_fallback_done";
    }
  }
  // The reply stays default: the node ignores it.
  if (hook) CallHook(hook_name, link.module, [&] { hook(notice); });
}

}  // namespace kelvoe::sm
