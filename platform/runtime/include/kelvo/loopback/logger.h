#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <source_location>
#include <string_view>

#include "kelvo/c/records.h"

namespace kelvo::loopback {

// One line as the logger received it; the views are valid during the sink call.
struct LogRecord {
  kelvo_log_level_t level;
  std::uint32_t line;
  std::string_view file;
  std::string_view function;
  std::string_view text;
};

// The runtime's logger behind kelvo_logger_base_t. Lines below the threshold
// are dropped; the others go to the sink, or to standard error as
//   [2026-01-02 03:04:05.123456][Info][file.cpp:12 @Function] text
// when no sink is set. Thread-safe: lines are written whole, one at a time.
class Logger {
 public:
  using Sink = std::function<void(const LogRecord&)>;

  explicit Logger(kelvo_log_level_t level = KELVO_LOG_LEVEL_INFO) noexcept;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The record that the core's get_logger entry returns.
  const kelvo_logger_base_t* Record() const noexcept { return &record_; }

  void SetLevel(kelvo_log_level_t level) noexcept;
  kelvo_log_level_t Level() const noexcept;

  // Replaces the destination of lines; an empty sink restores standard error.
  // The sink is called under the logger's lock, so it sees one line at a time
  // and must not log through this logger itself.
  void SetSink(Sink sink);

  // Writes one line when `level` passes the threshold. Never throws.
  void Write(kelvo_log_level_t level, std::uint32_t line, const char* file, const char* function,
             std::string_view text) noexcept;

  // The runtime's own lines; the parts are joined into one text, and a line
  // that cannot be built (out of memory) is lost rather than thrown.
  void Log(kelvo_log_level_t level, std::initializer_list<std::string_view> parts,
           std::source_location loc = std::source_location::current()) noexcept;

  // The level's name as lines print it: "Trace" ... "Fatal".
  static std::string_view LevelName(kelvo_log_level_t level) noexcept;

 private:
  // Levels 0..5; relaxed: a line racing a level change may go either way.
  std::atomic<int> level_;
  std::mutex mutex_;
  Sink sink_;
  kelvo_logger_base_t record_;
};

}  // namespace kelvo::loopback
