#pragma once

#include <google/protobuf/io/zero_copy_stream.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "kelvo/c/types.h"

namespace kelvo {

// Protobuf output stream that writes straight into a runtime buffer array,
// appending buffers of 1024, 2048, 4096, ... bytes through the allocator.
// Lives on the stack of one serialize call. Aliasing is not supported.
class BufferArrayZeroCopyOutputStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  // Size of the first buffer appended; each further one is twice the last.
  static constexpr std::size_t kFirstBlockSize = 1024;

  BufferArrayZeroCopyOutputStream(kelvo_buffer_array_t* buffer_array,
                                  const kelvo_buffer_array_allocator_t* allocator) noexcept
      : buffer_array_(buffer_array), allocator_(allocator) {}

  bool Next(void** data, int* size) override {
    if (used_ < block_size_) {
      *data = last_ + used_;
      *size = static_cast<int>(block_size_ - used_);
    } else {
      const std::size_t next = 2 * block_size_;
      if (next > static_cast<std::size_t>(INT_MAX)) {
        return false;
      }
      kelvo_buffer_t buffer = allocator_->allocate(allocator_->impl, buffer_array_, next);
      // A short buffer would be written past its end.
      if (buffer.data == nullptr || buffer.len < next) {
        return false;
      }
      // The allocator may give more than asked; the array must then say what
      // this stream fills, or the spare bytes would read as message data.
      buffer_array_->data[buffer_array_->len - 1].len = next;
      last_ = static_cast<unsigned char*>(buffer.data);
      block_size_ = next;
      ++appended_;
      *data = last_;
      *size = static_cast<int>(next);
    }
    used_ = block_size_;
    byte_count_ += *size;
    return true;
  }

  void BackUp(int count) override {
    used_ -= static_cast<std::size_t>(count);
    byte_count_ -= count;
  }

  std::int64_t ByteCount() const override { return byte_count_; }

  // Cuts the last buffer this stream appended to the bytes written into it.
  // Call once, after a successful serialization.
  void TrimLastBuffer() noexcept {
    if (appended_ > 0 && buffer_array_->len > 0) {
      buffer_array_->data[buffer_array_->len - 1].len = used_;
    }
  }

 private:
  kelvo_buffer_array_t* buffer_array_;
  const kelvo_buffer_array_allocator_t* allocator_;
  std::size_t block_size_ = kFirstBlockSize / 2;
  std::size_t used_ = kFirstBlockSize / 2;  // the first Next asks for a buffer
  std::int64_t byte_count_ = 0;
  unsigned char* last_ = nullptr;
  std::size_t appended_ = 0;
};

// Protobuf input stream over a runtime buffer array view, reading the buffers
// in place and in order. Lives on the stack of one deserialize call.
class BufferArrayZeroCopyInputStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit BufferArrayZeroCopyInputStream(kelvo_buffer_array_view_t view) noexcept
      : buffers_(view.data), buffer_count_(view.len) {}

  bool Next(const void** data, int* size) override {
    if (backed_up_ > 0) {
      const kelvo_buffer_view_t& current = buffers_[index_ - 1];
      *data = static_cast<const unsigned char*>(current.data) + (current.len - backed_up_);
      *size = static_cast<int>(backed_up_);
      backed_up_ = 0;
    } else if (index_ < buffer_count_) {
      const kelvo_buffer_view_t& current = buffers_[index_++];
      *data = current.data;
      *size = static_cast<int>(current.len);
    } else {
      return false;
    }
    byte_count_ += *size;
    return true;
  }

  void BackUp(int count) override {
    backed_up_ += static_cast<std::size_t>(count);
    byte_count_ -= count;
  }

  bool Skip(int count) override {
    std::size_t left = static_cast<std::size_t>(count);
    byte_count_ += count;
    while (left >= backed_up_) {
      left -= backed_up_;
      if (index_ == buffer_count_) {
        backed_up_ = 0;
        // Stopped at the end: count only what was really there.
        byte_count_ -= static_cast<std::int64_t>(left);
        return left == 0;
      }
      backed_up_ = buffers_[index_++].len;
    }
    backed_up_ -= left;
    return true;
  }

  std::int64_t ByteCount() const override { return byte_count_; }

 private:
  const kelvo_buffer_view_t* buffers_;
  std::size_t buffer_count_;
  std::size_t backed_up_ = 0;  // unread bytes at the end of buffers_[index_ - 1]
  std::size_t index_ = 0;      // buffers handed out so far
  std::int64_t byte_count_ = 0;
};

}  // namespace kelvo
