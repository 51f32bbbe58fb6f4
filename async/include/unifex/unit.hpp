#pragma once

namespace unifex {

// The value of a sender that completes with no values, where a type is needed
// (sync_wait of such a sender yields std::optional<unit>).
struct unit {
  friend constexpr bool operator==(unit, unit) noexcept { return true; }
};

}  // namespace unifex
