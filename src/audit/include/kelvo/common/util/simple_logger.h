#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelvo/logger/logger_ref.h"

namespace kelvo::common::util {

/// Local wall-clock time of `seconds` since the epoch as
/// "YYYY-MM-DD hh:mm:ss" (each field modulo its width). The text lives in a
/// per-thread 20-byte buffer and stays valid until the thread's next call.
std::string_view GetTimeStr(std::int64_t seconds) noexcept;

/// Kernel id of the calling thread, cached on its first use.
std::uint64_t GetThreadId() noexcept;

/// Logger of last resort: one line per call on standard error.
class SimpleLogger {
 public:
  /// Prints "[time.micros][Level][tid][file:line @func]msg" and a line feed.
  /// `len` bytes of `msg` are taken; a zero byte inside ends the printed
  /// text. Levels above 5 print as "Fatal". Any thread; each line is whole.
  /// May throw std::bad_alloc for a message that does not fit the inline
  /// buffer.
  static void Log(std::uint32_t level, std::uint32_t line, const char* file, const char* func,
                  const char* msg, std::size_t len);
};

}  // namespace kelvo::common::util

namespace kelvo::logger {

/// A logger record that prints through SimpleLogger and admits every level.
/// Its entries never throw.
LoggerRef GetSimpleLoggerRef() noexcept;

}  // namespace kelvo::logger
