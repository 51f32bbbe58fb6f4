#pragma once

#include <functional>

#include <unifex/task.hpp>

#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/status.h"

namespace kelvo::rpc {

// The filter chain that every coroutine call passes through, on the client
// side (CoProxyBase) and on the serving side (CoServiceBase). A filter gets
// the call's context, the request and response addresses and the next step,
// and returns the task that performs the call.
class CoFilterManager {
 public:
  // The next step: the final handler of a served request, or the runtime
  // invocation of a proxy call.
  using Next = std::function<unifex::task<Status>(ContextRef ctx, const void* req, void* rsp)>;
  using Filter = std::function<unifex::task<Status>(ContextRef ctx, const void* req, void* rsp, const Next& next)>;

  // Installs the pass-through filter.
  CoFilterManager() : chain(&PassThrough) {}

  // Calls next with the same arguments and returns its task unchanged; no
  // coroutine of its own. An empty next throws std::bad_function_call.
  static unifex::task<Status> PassThrough(ContextRef ctx, const void* req, void* rsp, const Next& next) {
    return next(ctx, req, rsp);
  }

  // Empty makes every call through it fail with std::bad_function_call.
  Filter chain;
};

}  // namespace kelvo::rpc
