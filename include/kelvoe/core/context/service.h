#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "kelvoe/core/context.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/res.h"

namespace kelvoe::core {

template <typename Req, typename Rsp>
Context::ServiceContext& Context::GetServiceContext(res::Service<Req, Rsp> const& service, std::source_location loc) {
  // The check is taken only when it fails, which keeps the hot path to one
  // compare.
  if (service.context_id != id) [[unlikely]] {
    check(false, loc).Error("Wrong use of res::Service [{}], current context is [{}], but yours is [{}].",
                            service.name, id, service.context_id);
  }
  // A handle that passed the check was made by this context for a record it
  // appended, and records are never removed.
  return service_contexts[service.index];
}

namespace details {

// The name the framework registers for a function the module names itself:
// the serialization type, then ":" before a slash-led name or ":/" before
// any other. Every message type used here is protobuf, hence "pb".
template <typename Req>
std::string WrapRpcFuncName(std::string_view name) {
  std::string_view const sep = !name.empty() && name.front() == '/' ? ":" : ":/";
  std::string out;
  out.reserve(2 + sep.size() + name.size());
  out.append("pb").append(sep).append(name);
  return out;
}

}  // namespace details
}  // namespace kelvoe::core
