#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kelvo/c/types.h"

namespace kelvo::loopback {

// The allocator record of the loopback runtime: `allocate` appends a buffer of
// exactly the requested size (malloc'ed) to the array. Stateless; valid for
// the life of the process. Arrays it filled are released with BufferArray.
const kelvo_buffer_array_allocator_t* MallocBufferArrayAllocator() noexcept;

// Owns one kelvo_buffer_array_t filled through MallocBufferArrayAllocator()
// and frees its buffers. Move-only; not synchronised.
class BufferArray {
 public:
  BufferArray() noexcept = default;
  BufferArray(BufferArray&& other) noexcept;
  BufferArray& operator=(BufferArray&& other) noexcept;
  BufferArray(const BufferArray&) = delete;
  BufferArray& operator=(const BufferArray&) = delete;
  ~BufferArray();

  // The record to hand to a type support's serialize entry.
  kelvo_buffer_array_t* Record() noexcept { return &array_; }

  // A read-only view of the buffers, for a deserialize entry. Valid until the
  // array changes, View() is called again or the array dies.
  kelvo_buffer_array_view_t View();

  // Number of bytes over all buffers.
  std::size_t Size() const noexcept;

  // All buffers joined into one string.
  std::string Join() const;

  // Frees every buffer; the array is empty afterwards.
  void Clear() noexcept;

 private:
  kelvo_buffer_array_t array_{nullptr, 0, 0};
  // A copy of the buffers under the read-only type the deserialize entry takes.
  std::vector<kelvo_buffer_view_t> views_;
};

}  // namespace kelvo::loopback
