#pragma once

#include <any>
#include <string>
#include <vector>

#include "kelvo/c/function.h"
#include "kelvo/channel/publisher_ref.h"
#include "kelvo/util/function.h"

namespace kelvoe::core::details {

// One registered RPC function of a core context. Which callables the `std::any`
// slots hold is fixed by the request/response pair of the handle that made the
// record.
struct ServiceContext {
  std::any call_func;   // client call function
  std::any handler;     // served handler; empty until served
  std::any invoker;     // server invoker, awaits `handler`
  std::any serve_hook;  // set by the core only; takes the handler instead of `handler`
  kelvo::util::Function<kelvo_function_service_func_ops_t> service_func;  // registered with the runtime
  std::string func_name;                                                   // the wrapped name
};

// One publisher topic of a core context.
struct ChannelContext {
  kelvo::channel::PublisherRef publisher;
  const void* reserved_ref = nullptr;  // kept for the core
  std::vector<std::any> reserved_anys;
  std::any publish_func;
  std::any reserved_any;
};

}  // namespace kelvoe::core::details
