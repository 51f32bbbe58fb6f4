/*
 * Prints log records as single text lines on standard error and offers that printer as a logger
 * record. GetSimpleLoggerRef hands out the record, whose log entry goes through SimpleLog to
 * SimpleLogger::Log, which gathers thread id and time and formats the line. The time text and
 * thread id are cached per thread, so neither needs a lock.
 */
#include "kelvo/common/util/simple_logger.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace kelvo::common::util {
namespace {

constexpr const char* kLvlNameArray[] = {"Trace", "Debug", "Info", "Warn", "Error", "Fatal"};

struct ThreadIdCache {
  bool filled = false;
  std::uint64_t id = 0;
};
thread_local ThreadIdCache t_tid;
// Nineteen characters of "YYYY-MM-DD hh:mm:ss" plus the terminating zero.
thread_local char t_time_buf[20];
// The second whose text t_time_buf holds: the conversion takes a process-wide
// lock inside the C library, so it runs once per second per thread. Offsets
// change only at whole seconds, so the text stays exact.
thread_local std::int64_t t_time_sec = -1;
thread_local std::size_t t_time_len = 0;

// Fills the field from its right end, so short values get leading zeros and excess high digits
// drop out: 7 in width 2 gives "07", 123 gives "23". Returns the position just past the field.
char* Put(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// fmt throws on a null C string, which would cost the whole line.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

std::string_view GetTimeStr(std::int64_t seconds) noexcept {
  // An empty text means nothing is cached yet, whatever t_time_sec holds.
  if (t_time_len != 0 && seconds == t_time_sec) return std::string_view(t_time_buf, t_time_len);
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // C++ remainders keep the sign of the dividend; adding m makes them non-negative before the
  // cast, so -3 modulo 100 gives 97.
  auto mod = [](int v, int m) { return static_cast<unsigned>(((v % m) + m) % m); };
  char* p = t_time_buf;
  p = Put(p, mod(tm.tm_year + 1900, 10000), 4);
  *p++ = '-';
  p = Put(p, mod(tm.tm_mon + 1, 100), 2);
  *p++ = '-';
  p = Put(p, mod(tm.tm_mday, 100), 2);
  *p++ = ' ';
  p = Put(p, mod(tm.tm_hour, 100), 2);
  *p++ = ':';
  p = Put(p, mod(tm.tm_min, 100), 2);
  *p++ = ':';
  p = Put(p, mod(tm.tm_sec, 100), 2);
  *p = '\0';
  t_time_sec = seconds;
  t_time_len = static_cast<std::size_t>(p - t_time_buf);
  return std::string_view(t_time_buf, t_time_len);
}

std::uint64_t GetThreadId() noexcept {
  if (!t_tid.filled) {
    t_tid.id = static_cast<std::uint64_t>(gettid());
    t_tid.filled = true;
  }
  return t_tid.id;
}

void SimpleLogger::Log(std::uint32_t level, std::uint32_t line, const char* file, const char* func,
                       const char* msg, std::size_t len) {
  // Keeps the index inside the name table: level 9 becomes 5, "Fatal".
  level = std::min<std::uint32_t>(level, std::size(kLvlNameArray) - 1);
  std::uint64_t const tid = GetThreadId();
  auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string_view const time = GetTimeStr(ns / 1'000'000'000);
  // Taken from the same clock reading as the seconds, so both parts agree. A remainder of 12345
  // prints as "012345".
  auto const micros = (ns / 1'000) % 1'000'000;

  fmt::basic_memory_buffer<char, 500> buf;
  fmt::format_to(fmt::appender(buf), "[{}.{:0>6}][{}][{}][{}:{} @{}]{}", time, micros, kLvlNameArray[level],
                 tid, OrEmpty(file), line, OrEmpty(func),
                 std::string_view(msg != nullptr ? msg : "", msg != nullptr ? len : 0));
  // The %s below needs a terminator, which fmt does not append.
  buf.push_back('\0');
  // One call per line, since stdio locks the stream for each call.
  std::fprintf(stderr, "%s\n", buf.data());
}

}  // namespace kelvo::common::util

namespace kelvo::logger {
namespace {

kelvo_log_level_t SimpleGetLevel(void* /*impl*/) { return KELVO_LOG_LEVEL_TRACE; }

void SimpleLog(void* /*impl*/, kelvo_log_level_t level, std::uint32_t line, const char* file, const char* func,
               const char* data, std::size_t size) {
  // Nothing may cross the record; a line that cannot be printed is lost.
  try {
    kelvo::common::util::SimpleLogger::Log(static_cast<std::uint32_t>(level), line, file, func, data, size);
  } catch (...) {
  }
}

// Static storage keeps the pointer inside every LoggerRef valid after GetSimpleLoggerRef returns.
const kelvo_logger_base_t kSimpleLogger{&SimpleGetLevel, &SimpleLog, nullptr};

}  // namespace

LoggerRef GetSimpleLoggerRef() noexcept { return LoggerRef(&kSimpleLogger); }

}  // namespace kelvo::logger
