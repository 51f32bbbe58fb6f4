/*
 * Fills a BufferArray through the C allocator record and reads it back as a view, a total size and
 * one joined string. The allocator appends to the record the array hands out, so writer and reader
 * work on the same list of buffers.
 */
#include "kelvo/loopback/buffer_array.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo::loopback {
namespace {

TEST(BufferArray, AllocateAppendsBuffersOfTheRequestedSizeThatViewsAndJoinSee) {
  const kelvo_buffer_array_allocator_t* allocator = MallocBufferArrayAllocator();
  BufferArray array;
  // More buffers than the first growth step holds.
  std::string expected;
  // Part i is i + 1 copies of the i-th letter ("a", "bb", "ccc"), so a lost or swapped buffer
  // changes the joined text. The nine sizes add up to 45 bytes.
  for (int i = 0; i < 9; ++i) {
    const std::string part(static_cast<size_t>(i + 1), static_cast<char>('a' + i));
    kelvo_buffer_t buffer = allocator->allocate(allocator->impl, array.Record(), part.size());
    ASSERT_NE(buffer.data, nullptr);
    ASSERT_EQ(buffer.len, part.size());
    std::memcpy(buffer.data, part.data(), part.size());
    expected += part;
  }
  EXPECT_EQ(array.Record()->len, 9u);
  EXPECT_EQ(array.Size(), expected.size());
  EXPECT_EQ(array.Join(), expected);
  const kelvo_buffer_array_view_t view = array.View();
  ASSERT_EQ(view.len, 9u);
  EXPECT_EQ(std::string(static_cast<const char*>(view.data[2].data), view.data[2].len), "ccc");

  // A writer may shorten the last buffer; the view follows.
  array.Record()->data[8].len = 1;
  EXPECT_EQ(array.View().data[8].len, 1u);

  BufferArray moved(std::move(array));
  EXPECT_EQ(array.Record()->len, 0u);
  // The last buffer was cut from 9 bytes to 1, so 45 - 8 = 37 bytes remain.
  EXPECT_EQ(moved.Size(), expected.size() - 8);
  moved.Clear();
  EXPECT_EQ(moved.View().len, 0u);
}

TEST(BufferArray, AZeroSizedBufferStillHasAddress) {
  const kelvo_buffer_array_allocator_t* allocator = MallocBufferArrayAllocator();
  BufferArray array;
  kelvo_buffer_t buffer = allocator->allocate(allocator->impl, array.Record(), 0);
  EXPECT_NE(buffer.data, nullptr);
  EXPECT_EQ(buffer.len, 0u);
  EXPECT_EQ(array.Size(), 0u);
}

}  // namespace
}  // namespace kelvo::loopback
