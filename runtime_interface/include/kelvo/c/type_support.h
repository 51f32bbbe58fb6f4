/*
 * Declares a table of C function pointers that take `impl` first and see messages only as untyped
 * pointers, so the signatures do not depend on the message type.
 */
#pragma once

// Type-support table through which the runtime handles messages of one type
// without knowing it.

#include <stdbool.h>
#include <stddef.h>

#include "kelvo/c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_type_support_base_t {
  kelvo_string_view_t (*type_name)(void* impl);
  void* (*create)(void* impl);
  void (*destroy)(void* impl, void* msg);
  void (*copy)(void* impl, const void* from, void* to);
  void (*move)(void* impl, void* from, void* to);
  // Output goes into buffers obtained through allocator, the only way buffer_array may be filled.
  bool (*serialize)(void* impl, kelvo_string_view_t serialization_type, const void* msg,
                    const kelvo_buffer_array_allocator_t* allocator, kelvo_buffer_array_t* buffer_array);
  bool (*deserialize)(void* impl, kelvo_string_view_t serialization_type, kelvo_buffer_array_view_t buffer_array_view,
                      void* msg);
  size_t (*serialization_type_count)(void* impl);
  // The returned pointer carries no length; serialization_type_count gives it.
  const kelvo_string_view_t* (*serialization_type_list)(void* impl);
  const void* (*descriptor)(void* impl);
  void* impl;
} kelvo_type_support_base_t;

#ifdef __cplusplus
}  // extern "C"
#endif
