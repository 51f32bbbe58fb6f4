#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kelvo::common::util {

// Transparent hash over a string's bytes, so that maps keyed by strings can be
// searched with a std::string_view without building a temporary key.
struct StringHash {
  using is_transparent = void;

  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace kelvo::common::util
