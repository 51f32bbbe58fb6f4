#pragma once

#include <cstdint>
#include <string>

namespace kelvoe::res {

namespace details {

inline constexpr std::uint64_t kUnsetIndex = ~std::uint64_t{0};
inline constexpr std::int32_t kUnsetContextId = -1;

// Name, record index and owning context id: the shape of every handle. A
// handle never keeps its context or record alive; it is checked against the
// current context on each use.
struct Handle {
  std::string name;
  std::uint64_t index = kUnsetIndex;
  std::int32_t context_id = kUnsetContextId;
};

}  // namespace details

// An executor of the framework core. The unset value (empty name, index and
// id all ones) means "no executor": code runs inline on the delivering thread.
struct Executor : details::Handle {
  // True when both the index and the context id are set; a half-set handle
  // counts as no executor.
  bool IsSet() const noexcept {
    return index != details::kUnsetIndex && context_id != details::kUnsetContextId;
  }
};

// A server (or client) function record of a core context.
template <typename Req, typename Rsp>
struct Service : details::Handle {};

// A publisher record of a core context.
template <typename T>
struct Channel : details::Handle {};

}  // namespace kelvoe::res
