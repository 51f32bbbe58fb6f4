/*
 * Filters messages by level, then hands them to an installed sink or, without one, prints them as
 * lines on stderr. C++ callers enter through Log, which joins its parts, and users of the C record
 * through LogEntry; both end in Write. The threshold is an atomic read without the lock, while one
 * mutex guards the sink and serialises the output.
 */
#include "kelvo/loopback/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

namespace kelvo::loopback {
namespace {

kelvo_log_level_t GetLogLevel(void* impl) { return static_cast<Logger*>(impl)->Level(); }

void LogEntry(void* impl, kelvo_log_level_t level, uint32_t line, const char* file, const char* function,
              const char* data, size_t size) {
  // Null data becomes an empty text whatever size says, since a view with a length must not start
  // at null.
  static_cast<Logger*>(impl)->Write(level, line, file, function,
                                    data == nullptr ? std::string_view{} : std::string_view(data, size));
}

}  // namespace

Logger::Logger(kelvo_log_level_t level) noexcept : level_(level), record_{&GetLogLevel, &LogEntry, this} {}

void Logger::SetLevel(kelvo_log_level_t level) noexcept { level_.store(level, std::memory_order_relaxed); }

kelvo_log_level_t Logger::Level() const noexcept {
  return static_cast<kelvo_log_level_t>(level_.load(std::memory_order_relaxed));
}

// Waits for a write in progress, because Write calls the sink under the same mutex. A sink must
// therefore neither log to this logger nor replace itself. Setting an empty sink brings stderr
// back.
void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Logger::Log(kelvo_log_level_t level, std::initializer_list<std::string_view> parts,
                 std::source_location loc) noexcept {
  // Write tests the level again; testing here spares a filtered message the string building.
  if (static_cast<int>(level) < level_.load(std::memory_order_relaxed)) {
    return;
  }
  try {
    std::string text;
    for (std::string_view part : parts) {
      text.append(part);
    }
    Write(level, loc.line(), loc.file_name(), loc.function_name(), text);
  } catch (...) {
  }
}

std::string_view Logger::LevelName(kelvo_log_level_t level) noexcept {
  switch (level) {
    case KELVO_LOG_LEVEL_TRACE:
      return "Trace";
    case KELVO_LOG_LEVEL_DEBUG:
      return "Debug";
    case KELVO_LOG_LEVEL_INFO:
      return "Info";
    case KELVO_LOG_LEVEL_WARN:
      return "Warn";
    case KELVO_LOG_LEVEL_ERROR:
      return "Error";
    case KELVO_LOG_LEVEL_FATAL:
      return "Fatal";
  }
  // Reached by values outside the cases above.
  return "Unknown";
}

void Logger::Write(kelvo_log_level_t level, std::uint32_t line, const char* file, const char* function,
                   std::string_view text) noexcept {
  if (static_cast<int>(level) < level_.load(std::memory_order_relaxed)) {
    return;
  }
  const LogRecord record{level, line, file == nullptr ? "" : file, function == nullptr ? "" : function, text};
  try {
    std::lock_guard lock(mutex_);
    if (sink_) {
      sink_(record);
      return;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps the part below one second: 5000042 microseconds leave 42, which {:06} prints as
    // 000042.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::string out = fmt::format("[{:%Y-%m-%d %H:%M:%S}.{:06}][{}][{}:{} @{}] {}\n", local, micros,
                                        LevelName(level), record.file, line, record.function, text);
    std::fwrite(out.data(), 1, out.size(), stderr);
  } catch (...) {
    // A line that cannot be formatted or whose sink throws is lost; logging
    // must never fail its caller.
  }
}

}  // namespace kelvo::loopback
