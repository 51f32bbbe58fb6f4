#pragma once

#include <cstdint>

// Status codes with which the loopback runtime itself completes a call. They
// stay clear of 0 (success) and of the framework's own codes (1002: nothing
// served, 1003: serving context gone), so a caller can tell who failed.
namespace kelvo::loopback::status {

// No service function is registered under the full function name.
inline constexpr std::uint32_t kUnknownFunction = 4001;
// The request or the response could not be serialized, including an
// unsupported serialization type.
inline constexpr std::uint32_t kSerializeFailed = 4002;
// The request or the response could not be deserialized.
inline constexpr std::uint32_t kDeserializeFailed = 4003;
// The call did not complete within its timeout.
inline constexpr std::uint32_t kTimeout = 4004;
// The runtime stopped before the call completed, or the call was started
// after the runtime had begun to shut down.
inline constexpr std::uint32_t kShutdown = 4005;
// The service released its completion callback without invoking it.
inline constexpr std::uint32_t kNoReply = 4006;
// The runtime could not start the call (out of memory).
inline constexpr std::uint32_t kInternal = 4007;

}  // namespace kelvo::loopback::status
