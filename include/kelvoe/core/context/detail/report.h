#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kelvo/c/types.h"
#include "kelvoe/core/context.h"
#include "kelvoe/core/context/op_log.h"

namespace kelvoe::core::details {

// The text of an exception caught with catch (...).
inline std::string DescribeException(std::exception_ptr const& e) {
  try {
    std::rethrow_exception(e);
  } catch (std::exception const& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An Error line on a path that has to go on whatever happens (answering a
// request, ending a posted task): a failing logger or format is ignored.
template <typename... Args>
void ReportError(Context& ctx, std::source_location const& loc, fmt::format_string<Args...> format,
                 Args&&... args) noexcept {
  try {
    ctx.Log(KELVO_LOG_LEVEL_ERROR, loc, format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace kelvoe::core::details
