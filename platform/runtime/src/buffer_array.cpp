/*
 * Buffers are malloc'ed one by one and recorded in an array that grows with realloc, so releasing
 * them means freeing each buffer and then the array block. A serializer appends through the
 * allocator record, and the owning object then exposes the same memory as views or as one joined
 * string. Moving hands the memory over and leaves the source empty, so it is freed once.
 */
#include "kelvo/loopback/buffer_array.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvo::loopback {
namespace {

void Unused(void*) {}

kelvo_buffer_t Allocate(void*, kelvo_buffer_array_t* array, size_t size) {
  if (array == nullptr) {
    return {nullptr, 0};
  }
  if (array->len == array->capacity) {
    // Capacity goes 0, 4, 8, 16, so the fifth buffer triggers the second realloc. When realloc
    // fails, the old block is still valid and the array is left as it was.
    const size_t capacity = array->capacity == 0 ? 4 : array->capacity * 2;
    void* grown = std::realloc(array->data, capacity * sizeof(kelvo_buffer_t));
    if (grown == nullptr) {
      return {nullptr, 0};
    }
    array->data = static_cast<kelvo_buffer_t*>(grown);
    array->capacity = capacity;
  }
  // malloc(0) may give null; one byte keeps "null means failure" true.
  void* data = std::malloc(size == 0 ? 1 : size);
  if (data == nullptr) {
    return {nullptr, 0};
  }
  // The length grows only after malloc succeeded, so a failed request leaves no entry behind.
  array->data[array->len] = {data, size};
  ++array->len;
  return {data, size};
}

constexpr kelvo_buffer_array_allocator_t kMallocAllocator{&Unused, &Allocate, &Unused, nullptr};

}  // namespace

const kelvo_buffer_array_allocator_t* MallocBufferArrayAllocator() noexcept { return &kMallocAllocator; }

BufferArray::BufferArray(BufferArray&& other) noexcept
    : array_(std::exchange(other.array_, {nullptr, 0, 0})), views_(std::move(other.views_)) {}

BufferArray& BufferArray::operator=(BufferArray&& other) noexcept {
  if (this != &other) {
    Clear();
    array_ = std::exchange(other.array_, {nullptr, 0, 0});
    views_ = std::move(other.views_);
  }
  return *this;
}

BufferArray::~BufferArray() { Clear(); }

kelvo_buffer_array_view_t BufferArray::View() {
  // Rebuilt on each call, since buffers may have been appended since the last one.
  views_.clear();
  views_.reserve(array_.len);
  for (size_t i = 0; i < array_.len; ++i) {
    views_.push_back({array_.data[i].data, array_.data[i].len});
  }
  return {views_.data(), views_.size()};
}

std::size_t BufferArray::Size() const noexcept {
  std::size_t size = 0;
  for (size_t i = 0; i < array_.len; ++i) {
    size += array_.data[i].len;
  }
  return size;
}

std::string BufferArray::Join() const {
  std::string joined;
  joined.reserve(Size());
  for (size_t i = 0; i < array_.len; ++i) {
    joined.append(static_cast<const char*>(array_.data[i].data), array_.data[i].len);
  }
  return joined;
}

void BufferArray::Clear() noexcept {
  for (size_t i = 0; i < array_.len; ++i) {
    std::free(array_.data[i].data);
  }
  std::free(array_.data);
  // The reset makes a second Clear, or the destructor after it, free only null.
  array_ = {nullptr, 0, 0};
  views_.clear();
}

}  // namespace kelvo::loopback
