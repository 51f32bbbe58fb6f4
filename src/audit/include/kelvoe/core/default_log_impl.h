#pragma once

#include <algorithm>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kelvo/c/types.h"
#include "kelvo/common/util/simple_logger.h"

namespace kelvoe::core {

/// Formats the message and prints it through the simple logger with the
/// location's file, function and line, whatever the level. Formatting and
/// allocation failures reach the caller.
template <typename... Args>
void DefaultLogImpl(std::uint32_t level, std::source_location const& loc, fmt::format_string<Args...> format,
                    Args&&... args) {
  std::string const text = fmt::format(format, std::forward<Args>(args)...);
  kelvo_logger_base_t const* record = kelvo::logger::GetSimpleLoggerRef().NativeHandle();
  char const* file = loc.file_name() != nullptr ? loc.file_name() : "";
  char const* func = loc.function_name() != nullptr ? loc.function_name() : "";
  // Clamped here already so that no out-of-range value travels as the enum.
  auto const lvl = static_cast<kelvo_log_level_t>(std::min<std::uint32_t>(level, KELVO_LOG_LEVEL_FATAL));
  record->log(record->impl, lvl, loc.line(), file, func, text.data(), text.size());
}

}  // namespace kelvoe::core
