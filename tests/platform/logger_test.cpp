/*
 * Checks the logger from both ends: lines enter through the C record or through Write, are
 * filtered by the level threshold, and leave through the installed sink or, without one, on
 * standard error. The threshold can be changed while the logger is in use, and the record follows
 * it.
 */
#include "kelvo/loopback/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::loopback {
namespace {

// Copies the record's text fields so that they can be compared after the sink has returned.
struct Captured {
  kelvo_log_level_t level;
  std::uint32_t line;
  std::string file;
  std::string function;
  std::string text;
};

TEST(Logger, LinesBelowTheThresholdAreDroppedAndTheRestReachTheSink) {
  Logger logger(KELVO_LOG_LEVEL_WARN);
  std::vector<Captured> lines;
  logger.SetSink([&](const LogRecord& r) {
    lines.push_back({r.level, r.line, std::string(r.file), std::string(r.function), std::string(r.text)});
  });
  const kelvo_logger_base_t* record = logger.Record();
  EXPECT_EQ(record->get_log_level(record->impl), KELVO_LOG_LEVEL_WARN);

  const char text[] = "abcdef";
  // Of the six levels only Warn, Error and Fatal pass. The line number encodes the level: Warn is
  // 3, so its line is 40 + 3 = 43.
  for (int level = KELVO_LOG_LEVEL_TRACE; level <= KELVO_LOG_LEVEL_FATAL; ++level) {
    // Only the first three bytes are the line: data is not terminated.
    record->log(record->impl, static_cast<kelvo_log_level_t>(level), 40u + level, "node.cpp", "Init", text, 3);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, KELVO_LOG_LEVEL_WARN);
  EXPECT_EQ(lines[0].line, 43u);
  EXPECT_EQ(lines[0].file, "node.cpp");
  EXPECT_EQ(lines[0].function, "Init");
  EXPECT_EQ(lines[0].text, "abc");
  EXPECT_EQ(lines[2].level, KELVO_LOG_LEVEL_FATAL);

  logger.SetLevel(KELVO_LOG_LEVEL_TRACE);
  EXPECT_EQ(record->get_log_level(record->impl), KELVO_LOG_LEVEL_TRACE);
  record->log(record->impl, KELVO_LOG_LEVEL_TRACE, 1, "", "", "t", 1);
  EXPECT_EQ(lines.size(), 4u);
}

TEST(Logger, WithoutASinkLinesGoToStandardErrorWithLevelAndLocation) {
  Logger logger(KELVO_LOG_LEVEL_INFO);
  testing::internal::CaptureStderr();
  logger.Write(KELVO_LOG_LEVEL_ERROR, 12, "src/sm/node.cpp", "Start", "publisher gone");
  logger.Write(KELVO_LOG_LEVEL_DEBUG, 13, "src/sm/node.cpp", "Start", "dropped");
  // Installs a sink that swallows lines first, so the next call really has something to undo.
  logger.SetSink([](const LogRecord&) {});
  logger.SetSink({});  // an empty sink restores standard error
  logger.Write(KELVO_LOG_LEVEL_INFO, 14, "", "", "plain");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("][Error][src/sm/node.cpp:12 @Start] publisher gone\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  // Empty file and function names leave their separators in place, hence "[:14 @]".
  EXPECT_NE(out.find("][Info][:14 @] plain\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvo::loopback
