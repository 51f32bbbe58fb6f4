/*
 * Runs the logging, raising and checking operations of a context against a fake core and compares
 * the lines that reach its logger. A line's level must be at least the threshold; a suppressed one
 * must cost neither formatting nor allocation. Raising throws whatever the threshold is, which
 * decides only whether the error is logged too.
 */
#include "kelvoe/core/context/op_log.h"

#include <source_location>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "kelvo/common/util/exception.h"
#include "kelvoe/core/context/service.h"
#include "support/alloc_counter.h"

namespace {

// Counts how often fmt formats it, to tell a suppressed line from a written one.
struct Counted {
  // A pointer, so that copies of the argument all count in the test's own variable.
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // The count goes up only when the argument is really formatted. The fixed 7 gives the text
  // "value 7" for the format "value {}".
  auto format(Counted c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<int>::format(7, ctx);
  }
};

namespace kelvoe::core {
namespace {

using kelvo::common::util::KelvoException;
using ::testing::HasSubstr;

TEST(LogTest, WritesOnlyWhatPassesTheThreshold) {
  struct Case {
    kelvo_log_level_t threshold;
    std::uint32_t level;
    bool written;
  };
  // Equal levels pass: INFO is written at threshold INFO, and FATAL at FATAL. ERROR lies below
  // FATAL and is dropped there.
  const Case kCases[] = {
      {KELVO_LOG_LEVEL_WARN, KELVO_LOG_LEVEL_INFO, false},
      {KELVO_LOG_LEVEL_INFO, KELVO_LOG_LEVEL_INFO, true},
      {KELVO_LOG_LEVEL_TRACE, KELVO_LOG_LEVEL_DEBUG, true},
      {KELVO_LOG_LEVEL_FATAL, KELVO_LOG_LEVEL_ERROR, false},
      {KELVO_LOG_LEVEL_FATAL, KELVO_LOG_LEVEL_FATAL, true},
  };
  for (auto const& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << ", level " << c.level);
    test::FakeCore fake;
    fake.threshold = c.threshold;
    auto ctx = fake.MakeContext();
    int formats = 0;
    // Taken once and kept, so that the logged line, file and function can be compared with the
    // very same location.
    auto const loc = std::source_location::current();
    ctx->Log(c.level, loc, "value {}", Counted{&formats});

    auto lines = fake.Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    EXPECT_EQ(formats, c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].text, "value 7");
      EXPECT_EQ(lines[0].line, loc.line());
      EXPECT_EQ(lines[0].file, loc.file_name());
      EXPECT_EQ(lines[0].function, loc.function_name());
    }
  }
}

TEST(LogTest, InfoLogsAtLevelTwoWithTheOperationsLocation) {
  test::FakeCore fake;
  auto ctx = fake.MakeContext();
  auto const loc = std::source_location::current();
  ctx->log(loc).Info("Init server func [{}] succeeded.", std::string("pb:/a"));
  auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2u);
  EXPECT_EQ(lines[0].line, loc.line());
  EXPECT_EQ(lines[0].text, "Init server func [pb:/a] succeeded.");
}

TEST(LogTest, SuppressedLineAllocatesNothing) {
  test::FakeCore fake;
  fake.threshold = KELVO_LOG_LEVEL_WARN;
  auto ctx = fake.MakeContext();
  // At 200 characters the string does not fit a small-string buffer, so any copy of it would show
  // up as an allocation.
  std::string const long_arg(200, 'x');
  // Created after the context and the string, whose own allocations are not what is being
  // measured.
  test::AllocCounter counter;
  ctx->Log(KELVO_LOG_LEVEL_INFO, std::source_location::current(), "{} {}", long_arg, long_arg);
  EXPECT_EQ(counter.ThisThread(), 0u);
}

TEST(LogTest, DefaultLocationGivesLineZeroAndEmptyNames) {
  test::FakeCore fake;
  auto ctx = fake.MakeContext();
  ctx->Log(KELVO_LOG_LEVEL_INFO, std::source_location{}, "x");
  // Raising logs before it throws, which is why two lines are expected below: "x" and "y".
  EXPECT_THROW(ctx->raise(std::source_location{}).Error("y"), KelvoException);
  auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (auto const& l : lines) {
    EXPECT_EQ(l.line, 0u);
    EXPECT_EQ(l.file, "");
    EXPECT_EQ(l.function, "");
  }
}

// Runs `f`, which must throw KelvoException, and returns its text.
template <typename F>
std::string ThrownText(F&& f) {
  // Only KelvoException is caught; another type leaves the helper and fails the test. If nothing
  // is thrown, the failure is recorded and the empty text lets the caller go on.
  try {
    f();
  } catch (KelvoException const& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

TEST(RaiseTest, ThrowsTheFormattedTextAndLogsItAtErrorWhenAdmitted) {
  struct Case {
    kelvo_log_level_t threshold;
    bool logged;
  };
  for (auto c : {Case{KELVO_LOG_LEVEL_INFO, true}, Case{KELVO_LOG_LEVEL_ERROR, true},
                 Case{KELVO_LOG_LEVEL_FATAL, false}}) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold);
    test::FakeCore fake;
    fake.threshold = c.threshold;
    auto ctx = fake.MakeContext();
    // The throw is expected in each case, including threshold FATAL, where the error line at level
    // 4 is not logged.
    EXPECT_EQ(ThrownText([&] { ctx->raise().Error("Failed to register server func [{}].", std::string("pb:/f")); }),
              "Failed to register server func [pb:/f].");
    auto lines = fake.Lines();
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0].level, 4u);
      EXPECT_EQ(lines[0].text, "Failed to register server func [pb:/f].");
    }
  }
}

TEST(CheckTest, PassingCheckDoesNothingAndFailingCheckRaises) {
  test::FakeCore fake;
  auto ctx = fake.MakeContext();
  int formats = 0;
  // A check that holds must not even format its message, so the count stays 0.
  ctx->check(true).Error("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(fake.Lines().empty());

  EXPECT_EQ(ThrownText([&] { ctx->check(false).Error("bad {}", Counted{&formats}); }), "bad 7");
  auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4u);
}

TEST(RaiseTest, NullCoreReferenceReplacesTheError) {
  // An empty environment leaves the core reference null.
  auto ctx = Context::Create({});
  // Even plain logging throws here. For raise and check the caller gets this text in place of "x",
  // as the logger is needed before the error can be thrown.
  EXPECT_EQ(ThrownText([&] { ctx->Log(KELVO_LOG_LEVEL_FATAL, {}, "x"); }), "Reference is null.");
  EXPECT_EQ(ThrownText([&] { ctx->raise().Error("x"); }), "Reference is null.");
  EXPECT_EQ(ThrownText([&] { ctx->check(false).Error("x"); }), "Reference is null.");
}

}  // namespace
}  // namespace kelvoe::core
