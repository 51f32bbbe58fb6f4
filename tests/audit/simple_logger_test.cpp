/*
 * Checks the lines that SimpleLogger and DefaultLogImpl print, by capturing standard error around
 * the call and taking the line apart with kLine or searching it for fixed pieces. The groups of
 * kLine, from 1 to 8, are time, microseconds, level name, thread id, file, line, function and
 * message. GetTimeStr is called directly and compared with a text built from localtime_r. The last
 * two tests reach the same line format through the logger record and through the formatting
 * function.
 */
#include "kelvo/common/util/simple_logger.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "audit_test_support.h"
#include "kelvoe/core/default_log_impl.h"

namespace {

// Seconds of the clock the lines are stamped with (time() reads a coarser
// clock that can lag behind it).
std::time_t Now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

using kelvo::common::util::SimpleLogger;
using kelvoe::audit::testing::SplitLines;

// [time.micros][Level][tid][file:line @func]message
const std::regex kLine(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.(\d{6})\]\[(\w+)\]\[(\d+)\]\[(.*):(\d+) @(.*)\](.*)$)");

// gtest allows one capture of standard error at a time, so calls must not be nested, and print
// must not throw, as that would leave the capture running.
std::string Capture(auto&& print) {
  ::testing::internal::CaptureStderr();
  print();
  return ::testing::internal::GetCapturedStderr();
}

TEST(SimpleLoggerTest, LineCarriesTimeLevelThreadLocationAndMessage) {
  auto const before = Now();
  // The length of 5 cuts "hello world" to "hello": the logger has to go by the length, not by the
  // end of the string.
  std::string out = Capture([] { SimpleLogger::Log(3, 42, "src/x.cpp", "void F()", "hello world", 5); });
  auto const after = Now();

  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line";
  std::smatch m;
  std::string line = out.substr(0, out.size() - 1);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[3], "Warn");
  EXPECT_EQ(m[4], std::to_string(gettid()));
  EXPECT_EQ(m[5], "src/x.cpp");
  EXPECT_EQ(m[6], "42");
  EXPECT_EQ(m[7], "void F()");
  EXPECT_EQ(m[8], "hello") << "exactly len bytes of the message";

  // The time text is local time of the wall clock at the call.
  bool matches = false;
  // The clock may tick between the two readings, so each second from before to after is accepted.
  for (auto t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    matches = matches || m[1] == buf;
  }
  EXPECT_TRUE(matches) << m[1];
}

TEST(GetTimeStrTest, LocalTimeOfEachSecondWithTheYearModulo10000) {
  auto expected = [](std::int64_t seconds) {
    std::time_t const t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // tm_year counts from 1900. The modulo keeps the year at four digits and the text at 19
    // characters: the year 10000 gives "0000", where strftime's %Y would print five digits.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf);
  };
  std::int64_t const now = Now();
  // Repeats and steps back and forth: each call must show its own second.
  for (std::int64_t seconds : {now, now, now + 1, now, std::int64_t{0}, std::int64_t{951782400},
                               std::int64_t{253402300800}, std::int64_t{253402300800}, now}) {
    SCOPED_TRACE(seconds);
    std::string_view const text = kelvo::common::util::GetTimeStr(seconds);
    EXPECT_EQ(text.size(), 19u);
    EXPECT_EQ(std::string(text), expected(seconds));
  }
  // A thread's first text, for the second just before the epoch.
  std::string first;
  // A new thread has made no earlier call whose result could help. The text is copied inside the
  // thread, because the view may point to storage that ends with it.
  std::thread([&] { first = std::string(kelvo::common::util::GetTimeStr(-1)); }).join();
  EXPECT_EQ(first, expected(-1));
}

TEST(SimpleLoggerTest, LevelNamesAndLevelsAboveFatal) {
  struct Case {
    std::uint32_t level;
    const char* name;
  };
  // The names end at level 5. Both 6 and the largest 32-bit value, which would be -1 if taken as
  // signed, must give "Fatal".
  for (Case c : {Case{0, "Trace"}, Case{1, "Debug"}, Case{2, "Info"}, Case{3, "Warn"}, Case{4, "Error"},
                 Case{5, "Fatal"}, Case{6, "Fatal"}, Case{0xFFFFFFFFu, "Fatal"}}) {
    std::string out = Capture([&] { SimpleLogger::Log(c.level, 1, "f", "g", "m", 1); });
    std::smatch m;
    std::string line = out.substr(0, out.find('\n'));
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[3], c.name) << "level " << c.level;
  }
}

TEST(SimpleLoggerTest, LongMessageIsPrintedWholeAndZeroByteEndsIt) {
  std::string long_msg(5000, 'x');
  long_msg[0] = 'B';
  long_msg.back() = 'E';
  std::string out = Capture([&] { SimpleLogger::Log(2, 1, "f", "g", long_msg.data(), long_msg.size()); });
  EXPECT_NE(out.find("@g]" + long_msg + "\n"), std::string::npos);

  std::string with_zero("ab\0cd", 5);
  out = Capture([&] { SimpleLogger::Log(2, 1, "f", "g", with_zero.data(), with_zero.size()); });
  // All 5 bytes are passed, yet only "ab" is printed: the zero byte ends the message although the
  // length goes on past it.
  EXPECT_EQ(out.substr(out.size() - 4), "]ab\n");
}

TEST(SimpleLoggerTest, TwoThreadsPrintTheirOwnThreadIds) {
  std::string out = Capture([] {
    auto print = [] {
      std::string msg = "tid=" + std::to_string(gettid());
      SimpleLogger::Log(2, 1, "f", "g", msg.data(), msg.size());
    };
    // The threads run one after the other, so their lines cannot mix. Each message carries its
    // thread's own id for comparison with the id in the prefix; an id remembered from the first
    // thread would show up on the second line.
    std::thread a(print);
    a.join();
    std::thread b(print);
    b.join();
  });
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  std::string seen[2];
  for (int i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ("tid=" + m[4].str(), m[8].str());
    seen[i] = m[4];
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST(SimpleLoggerTest, RecordAdmitsEveryLevelAndPrintsThroughTheLogger) {
  auto ref = kelvo::logger::GetSimpleLoggerRef();
  EXPECT_EQ(ref.GetLogLevel(), KELVO_LOG_LEVEL_TRACE);
  std::string out = Capture([&] { ref.Log(KELVO_LOG_LEVEL_ERROR, 7, "a.cc", "Fn", "boom", 4); });
  EXPECT_NE(out.find("][Error]["), std::string::npos);
  EXPECT_NE(out.find("][a.cc:7 @Fn]boom\n"), std::string::npos);
}

TEST(DefaultLogImplTest, FormatsWithTheLocationAndEmptyLocationGivesLineZero) {
  auto loc = std::source_location::current();
  // The printed line number is that of loc, taken above, not that of this call.
  std::string out = Capture([&] { kelvoe::core::DefaultLogImpl(1, loc, "{} + {} = {}", 1, 2, "three"); });
  std::string expected_tail = std::string("][") + loc.file_name() + ":" + std::to_string(loc.line()) + " @" +
                              loc.function_name() + "]1 + 2 = three\n";
  EXPECT_NE(out.find("][Debug]["), std::string::npos) << out;
  EXPECT_NE(out.find(expected_tail), std::string::npos) << out;

  out = Capture([] { kelvoe::core::DefaultLogImpl(9, std::source_location{}, "plain"); });
  EXPECT_NE(out.find("][Fatal]["), std::string::npos) << out;
  EXPECT_NE(out.find("][:0 @]plain\n"), std::string::npos) << out;
}

}  // namespace
