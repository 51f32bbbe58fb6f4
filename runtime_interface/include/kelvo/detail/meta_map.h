#pragma once

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo/c/types.h"
#include "kelvo/common/util/string_hash.h"
#include "kelvo/detail/null_reference.h"

namespace kelvo::detail {

// The meta values of a context: a string map that takes its memory from a
// 512-byte buffer inside the object first, so that a handful of short values
// needs no heap. Nothing is freed before the map dies. Not thread-safe.
class MetaMap {
 public:
  static constexpr std::size_t kBufferSize = 512;

  MetaMap() noexcept : resource_(buffer_, kBufferSize, std::pmr::get_default_resource()), map_(&resource_) {
    map_.max_load_factor(1.0F);
  }

  // Copies every entry into a map of its own.
  MetaMap(const MetaMap& other) : MetaMap() {
    for (const auto& [key, value] : other.map_) {
      Set(key, value);
    }
  }

  MetaMap& operator=(const MetaMap&) = delete;

  // Inserts the pair or overwrites the value of a present key. May throw
  // std::bad_alloc.
  void Set(std::string_view key, std::string_view value) {
    // A fresh context is set before anything else: one hash, not two.
    if (!map_.empty()) {
      if (auto it = map_.find(key); it != map_.end()) {
        it->second.assign(value.data(), value.size());
        return;
      }
    }
    map_.emplace(key, value);
  }

  // A view of the stored value; an empty view with a non-null pointer when
  // the key is absent.
  kelvo_string_view_t Get(std::string_view key) const noexcept {
    // A fresh context is asked before anything is set; no need to hash then.
    if (map_.empty()) {
      return kelvo_string_view_t{"", 0};
    }
    if (auto it = map_.find(key); it != map_.end()) {
      return ToC(it->second);
    }
    return kelvo_string_view_t{"", 0};
  }

  // One view per key, valid until the next listing or change. May throw
  // std::bad_alloc.
  kelvo_string_view_list_t Keys() {
    views_.clear();
    views_.reserve(map_.size());
    for (const auto& entry : map_) {
      views_.push_back(ToC(entry.first));
    }
    return kelvo_string_view_list_t{views_.data(), views_.size()};
  }

  // Key and value views alternating. May throw std::bad_alloc.
  kelvo_string_view_list_t KeyValues() {
    views_.clear();
    views_.reserve(2 * map_.size());
    for (const auto& entry : map_) {
      views_.push_back(ToC(entry.first));
      views_.push_back(ToC(entry.second));
    }
    return kelvo_string_view_list_t{views_.data(), views_.size()};
  }

  std::size_t Size() const noexcept { return map_.size(); }

  // Entry points of the context records: the runtime calls these, so nothing
  // may escape. A failed allocation leaves the map as it was (for a set) or
  // lists nothing.
  void SetNoThrow(kelvo_string_view_t key, kelvo_string_view_t value) noexcept {
    try {
      Set(FromC(key), FromC(value));
    } catch (...) {
    }
  }
  kelvo_string_view_list_t KeysNoThrow() noexcept {
    try {
      return Keys();
    } catch (...) {
      views_.clear();
      return kelvo_string_view_list_t{views_.data(), 0};
    }
  }
  kelvo_string_view_list_t KeyValuesNoThrow() noexcept {
    try {
      return KeyValues();
    } catch (...) {
      views_.clear();
      return kelvo_string_view_list_t{views_.data(), 0};
    }
  }

 private:
  using Map = std::pmr::unordered_map<std::pmr::string, std::pmr::string, common::util::StringHash,
                                      std::equal_to<void>>;

  alignas(std::max_align_t) std::byte buffer_[kBufferSize];
  std::pmr::monotonic_buffer_resource resource_;
  Map map_;
  std::vector<kelvo_string_view_t> views_;
};

}  // namespace kelvo::detail
