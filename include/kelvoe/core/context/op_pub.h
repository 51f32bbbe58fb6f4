#pragma once

#include <source_location>

#include "kelvoe/core/context.h"
#include "kelvoe/core/context/op_log.h"
#include "kelvoe/core/context/service.h"
#include "kelvoe/core/coroutine.h"
#include "kelvoe/core/expect_context.h"
#include "kelvoe/core/res.h"

namespace kelvoe::core {

// Publishing on a topic.
// What Context::pub() returns: the context and the caller's location, which
// every log line and error of these operations carries.
struct Context::OpPub {
  Context* ctx;
  std::source_location loc;
};

}  // namespace kelvoe::core
