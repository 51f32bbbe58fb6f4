/*
 * The allocate callback finds its owner through impl, appends one buffer per call and then points
 * the caller's array at the updated list. Lengths and Joined read the member array, so they show
 * the buffers only if that member was the array passed to the callback.
 */
#pragma once

// A buffer-array allocator for tests: owns the buffers it hands out, records
// the sizes asked for, and can be told to fail or to hand out short buffers.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/c/types.h"

namespace kelvo_test {

struct FakeBufferArray {
  enum class Mode { kExact, kShort, kLong, kNull };

  Mode mode = Mode::kExact;
  std::vector<std::size_t> requested;
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  std::vector<kelvo_buffer_t> buffers;
  kelvo_buffer_array_t array{nullptr, 0, 0};

  kelvo_buffer_array_allocator_t allocator{
      .reserved_1 = nullptr,
      .allocate = [](void* impl, kelvo_buffer_array_t* array, std::size_t size) -> kelvo_buffer_t {
        auto& self = *static_cast<FakeBufferArray*>(impl);
        self.requested.push_back(size);
        if (self.mode == Mode::kNull) {
          return {nullptr, 0};
        }
        // For a request of 10 bytes the reported length is 9 for kShort, 110 for kLong and 10 for
        // kExact.
        const std::size_t len = self.mode == Mode::kShort ? size - 1 : self.mode == Mode::kLong ? size + 100 : size;
        self.blocks.push_back(std::make_unique<unsigned char[]>(len + 1));
        self.buffers.push_back({self.blocks.back().get(), len});
        // push_back may have moved the descriptors, so the pointer is refreshed on each call; the
        // byte blocks themselves stay where they are.
        array->data = self.buffers.data();
        array->len = self.buffers.size();
        array->capacity = self.buffers.capacity();
        return self.buffers.back();
      },
      .reserved_3 = nullptr,
      .impl = this};

  FakeBufferArray() = default;
  // The allocator stores this as impl, so a copied one would still record into the object it was
  // copied from.
  FakeBufferArray(const FakeBufferArray&) = delete;
  FakeBufferArray& operator=(const FakeBufferArray&) = delete;

  std::vector<std::size_t> Lengths() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < array.len; ++i) {
      out.push_back(array.data[i].len);
    }
    return out;
  }

  std::string Joined() const {
    std::string out;
    for (std::size_t i = 0; i < array.len; ++i) {
      out.append(static_cast<const char*>(array.data[i].data), array.data[i].len);
    }
    return out;
  }
};

}  // namespace kelvo_test
