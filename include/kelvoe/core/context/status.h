#pragma once

#include <cstdint>

#include "kelvo/rpc/status.h"

namespace kelvoe::core::status {

// Status codes with which the serving path answers a request itself, without
// a handler's result. Every request gets exactly one of them or its handler's
// status; the caller tells them apart only by the code.

// The function has no handler served.
inline constexpr std::uint32_t kNotServed = kelvo::rpc::Status::kNotImplemented;  // 1002

// The serving core context is gone, or it no longer takes requests because it
// is shutting down.
inline constexpr std::uint32_t kContextGone = kelvo::rpc::Status::kContextGone;  // 1003

// An exception left the handler, the ownership check or the invoker. The
// exception is logged at Error; the response content is unspecified.
inline constexpr std::uint32_t kHandlerFailed = 1004;

// The executor a function is served on could not be resolved or has no
// runtime executor; no handler ran.
inline constexpr std::uint32_t kExecutorUnavailable = 1005;

}  // namespace kelvoe::core::status
