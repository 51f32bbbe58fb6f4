#pragma once

// The callable record that carries callbacks across the runtime's C interface.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_rpc_context_base_t kelvo_rpc_context_base_t;

// Storage of a callable record: the callable itself when it fits, else its
// heap address in the first word.
typedef union kelvo_function_storage_t {
  void* align;
  unsigned char bytes[24];
} kelvo_function_storage_t;

// A callable record. ops points at the operation table of the record's kind
// (one of the three tables below); null means empty.
typedef struct kelvo_function_base_t {
  kelvo_function_storage_t storage;
  const void* ops;
} kelvo_function_base_t;

// Service function: called once per incoming request. The callee takes
// `callback` over and invokes it once the response is complete.
typedef struct kelvo_function_service_func_ops_t {
  void (*invoke)(void* storage, const kelvo_rpc_context_base_t* ctx, const void* req, void* rsp,
                 kelvo_function_base_t* callback);
  // Moves the callable from src storage into dst storage; src then holds
  // nothing that needs destroying.
  void (*relocate)(void* src, void* dst);
  void (*destroy)(void* storage);
} kelvo_function_service_func_ops_t;

// Completion callback of one RPC call, invoked once with the status code.
typedef struct kelvo_function_rpc_callback_ops_t {
  void (*invoke)(void* storage, uint32_t status);
  void (*relocate)(void* src, void* dst);
  void (*destroy)(void* storage);
} kelvo_function_rpc_callback_ops_t;

// Task run once on an executor's thread.
typedef struct kelvo_function_executor_task_ops_t {
  void (*invoke)(void* storage);
  void (*relocate)(void* src, void* dst);
  void (*destroy)(void* storage);
} kelvo_function_executor_task_ops_t;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(kelvo_function_storage_t) == 24, "24 bytes of inline storage");
static_assert(alignof(kelvo_function_storage_t) == alignof(void*), "storage aligned like a pointer");
#endif
