#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/c/types.h"

// Conversions at the C records, shared by the runtime's sources.
namespace kelvo::loopback {

inline constexpr std::string_view kSerializationTypeKey = "kelvo-serialization_type";
inline constexpr std::string_view kDefaultSerializationType = "pb";

using MetaValues = std::vector<std::pair<std::string, std::string>>;

inline std::string_view FromC(kelvo_string_view_t view) noexcept {
  return view.str == nullptr ? std::string_view{} : std::string_view(view.str, view.len);
}

inline kelvo_string_view_t ToC(std::string_view view) noexcept { return {view.data(), view.size()}; }

// Copies a key/value listing (keys and values alternating) out of a context's
// scratch space.
inline MetaValues CopyMeta(kelvo_string_view_list_t list) {
  MetaValues meta;
  meta.reserve(list.len / 2);
  for (size_t i = 0; i + 1 < list.len; i += 2) {
    meta.emplace_back(FromC(list.data[i]), FromC(list.data[i + 1]));
  }
  return meta;
}

}  // namespace kelvo::loopback
