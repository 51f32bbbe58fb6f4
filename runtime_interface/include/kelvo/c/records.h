#pragma once

// The runtime's C interface records. Each is a table of entries in a fixed
// order followed by `impl`, which every entry takes first. The runtime owns
// the records; they live as long as the runtime core. Entries named
// reserved_N are never called by this library.

#include <stdbool.h>
#include <stdint.h>

#include "kelvo/c/context.h"
#include "kelvo/c/function.h"
#include "kelvo/c/type_support.h"
#include "kelvo/c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_logger_base_t {
  kelvo_log_level_t (*get_log_level)(void* impl);
  // One finished line. file_name and function_name are terminated (empty
  // when there is no source location); data/size is the text.
  void (*log)(void* impl, kelvo_log_level_t level, uint32_t line, const char* file_name, const char* function_name,
              const char* data, size_t size);
  void* impl;
} kelvo_logger_base_t;

typedef struct kelvo_rpc_handle_base_t {
  // The registering side owns service_func and keeps it alive while the
  // registration stands; the handle calls it once per incoming request.
  bool (*register_service_func)(void* impl, kelvo_string_view_t func_name, const void* custom_type_support,
                                const kelvo_type_support_base_t* req_type_support,
                                const kelvo_type_support_base_t* rsp_type_support, kelvo_function_base_t* service_func);
  bool (*register_client_func)(void* impl, kelvo_string_view_t func_name, const void* custom_type_support,
                               const kelvo_type_support_base_t* req_type_support,
                               const kelvo_type_support_base_t* rsp_type_support);
  // Starts one call and returns at once; completes it by invoking callback
  // exactly once after filling rsp. The caller keeps req, rsp and ctx alive
  // until then.
  void (*invoke)(void* impl, kelvo_string_view_t func_name, const kelvo_rpc_context_base_t* ctx, const void* req,
                 void* rsp, kelvo_function_base_t* callback);
  void (*inherit_server_context)(void* impl, const kelvo_rpc_context_base_t* server_ctx,
                                 const kelvo_rpc_context_base_t* client_ctx);
  void* impl;
} kelvo_rpc_handle_base_t;

typedef struct kelvo_channel_publisher_base_t {
  bool (*register_publish_type)(void* impl, const kelvo_type_support_base_t* msg_type_support);
  // msg and ctx may be destroyed as soon as the entry returns.
  void (*publish)(void* impl, kelvo_string_view_t msg_type, const kelvo_channel_context_base_t* ctx, const void* msg);
  void (*reserved_3)(void* impl);
  void (*reserved_4)(void* impl);
  void* impl;
} kelvo_channel_publisher_base_t;

typedef struct kelvo_channel_handle_base_t {
  // Null when the runtime has no publisher for the topic.
  const kelvo_channel_publisher_base_t* (*get_publisher)(void* impl, kelvo_string_view_t topic);
  void (*reserved_2)(void* impl);
  void (*reserved_3)(void* impl);
  void* impl;
} kelvo_channel_handle_base_t;

typedef struct kelvo_executor_base_t {
  void (*reserved_1)(void* impl);
  void (*reserved_2)(void* impl);
  void (*reserved_3)(void* impl);
  void (*reserved_4)(void* impl);
  void (*reserved_5)(void* impl);
  // Queues the task to run once on the executor. The executor takes the
  // callable over; what the record still holds afterwards the caller destroys.
  void (*execute)(void* impl, kelvo_function_base_t* task);
  void (*reserved_7)(void* impl);
  void (*reserved_8)(void* impl);
  void* impl;
} kelvo_executor_base_t;

typedef struct kelvo_core_base_t {
  void (*reserved_1)(void* impl);
  void (*reserved_2)(void* impl);
  void (*reserved_3)(void* impl);
  const kelvo_logger_base_t* (*get_logger)(void* impl);
  void (*reserved_5)(void* impl);
  const kelvo_rpc_handle_base_t* (*get_rpc_handle)(void* impl);
  const kelvo_channel_handle_base_t* (*get_channel_handle)(void* impl);
  void (*reserved_8)(void* impl);
  void* impl;
} kelvo_core_base_t;

#ifdef __cplusplus
}  // extern "C"
#endif
