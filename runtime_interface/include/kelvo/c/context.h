#pragma once

// Context records of RPC calls and published messages. Unlike the other
// records, this library implements these itself; the runtime implements them
// too for contexts it creates.

#include <stdbool.h>
#include <stdint.h>

#include "kelvo/c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_rpc_context_base_ops_t {
  bool (*get_flag)(void* impl);
  void (*set_flag)(void* impl);
  uint32_t (*get_kind)(void* impl);
  uint64_t (*get_timeout)(void* impl);
  void (*set_timeout)(void* impl, uint64_t timeout);
  // Empty view (never a null pointer) when the key is absent.
  kelvo_string_view_t (*get_meta_value)(void* impl, kelvo_string_view_t key);
  // Inserts or overwrites.
  void (*set_meta_value)(void* impl, kelvo_string_view_t key, kelvo_string_view_t value);
  // One view per key; valid until the next listing or change of the meta values.
  kelvo_string_view_list_t (*get_meta_keys)(void* impl);
  // Key and value views alternating.
  kelvo_string_view_list_t (*get_meta_key_values)(void* impl);
} kelvo_rpc_context_base_ops_t;

struct kelvo_rpc_context_base_t {
  const kelvo_rpc_context_base_ops_t* ops;
  void* impl;
};
typedef struct kelvo_rpc_context_base_t kelvo_rpc_context_base_t;

typedef struct kelvo_channel_context_base_ops_t {
  bool (*get_flag)(void* impl);
  void (*set_flag)(void* impl);
  uint32_t (*get_kind)(void* impl);
  kelvo_string_view_t (*get_meta_value)(void* impl, kelvo_string_view_t key);
  void (*set_meta_value)(void* impl, kelvo_string_view_t key, kelvo_string_view_t value);
  kelvo_string_view_list_t (*get_meta_keys)(void* impl);
  kelvo_string_view_list_t (*get_meta_key_values)(void* impl);
} kelvo_channel_context_base_ops_t;

typedef struct kelvo_channel_context_base_t {
  const kelvo_channel_context_base_ops_t* ops;
  void* impl;
} kelvo_channel_context_base_t;

#ifdef __cplusplus
}  // extern "C"
#endif
