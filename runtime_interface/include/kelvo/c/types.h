#pragma once

// Plain C value types that cross the runtime's C interface.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A byte string, not necessarily terminated.
typedef struct kelvo_string_view_t {
  const char* str;
  size_t len;
} kelvo_string_view_t;

// A sequence of string views, as the context listings return it.
typedef struct kelvo_string_view_list_t {
  const kelvo_string_view_t* data;
  size_t len;
} kelvo_string_view_list_t;

// One writable buffer.
typedef struct kelvo_buffer_t {
  void* data;
  size_t len;
} kelvo_buffer_t;

// One read-only buffer.
typedef struct kelvo_buffer_view_t {
  const void* data;
  size_t len;
} kelvo_buffer_view_t;

// A growable array of buffers, filled only through an allocator. Users read
// data and len and may shorten the len of the last buffer; capacity belongs to
// the allocator.
typedef struct kelvo_buffer_array_t {
  kelvo_buffer_t* data;
  size_t len;
  size_t capacity;
} kelvo_buffer_array_t;

// A read-only sequence of buffers, in order.
typedef struct kelvo_buffer_array_view_t {
  const kelvo_buffer_view_t* data;
  size_t len;
} kelvo_buffer_array_view_t;

typedef enum kelvo_log_level_t {
  KELVO_LOG_LEVEL_TRACE = 0,
  KELVO_LOG_LEVEL_DEBUG = 1,
  KELVO_LOG_LEVEL_INFO = 2,
  KELVO_LOG_LEVEL_WARN = 3,
  KELVO_LOG_LEVEL_ERROR = 4,
  KELVO_LOG_LEVEL_FATAL = 5,
} kelvo_log_level_t;

// Source of the buffers of a buffer array.
typedef struct kelvo_buffer_array_allocator_t {
  void (*reserved_1)(void* impl);
  // Appends one new buffer of at least `size` bytes to the array and returns
  // it; data is null when it cannot.
  kelvo_buffer_t (*allocate)(void* impl, kelvo_buffer_array_t* buffer_array, size_t size);
  void (*reserved_3)(void* impl);
  void* impl;
} kelvo_buffer_array_allocator_t;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(kelvo_log_level_t) == 4, "the log level crosses the interface as 32 bits");
#endif
