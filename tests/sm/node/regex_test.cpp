/*
 * Checks how CreateModuleNameRegex turns a module name pattern into a regex. The results are tried
 * with std::regex_match, so a name has to match from its first character to its last. Patterns
 * that are refused surface as std::regex_error; for the size and nesting bounds the tests also
 * look at the error code, which tells a bound from a syntax error. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kelvoe/sm/node.h"

namespace kelvoe::sm {
namespace {

TEST(CreateModuleNameRegexTest, MatchesWholeNamesOnly) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  // An empty pattern stands for any name: it matches "arm" as well as "", whereas a plain empty
  // std::regex would match just "". The pairs "arm"/"arm2" and "arm"/"xarm" show that a trailing
  // or leading rest is a mismatch, and "ARM"/"arm" that case counts.
  for (auto const& c : {Case{"", "arm", true}, Case{"", "", true}, Case{"arm", "arm", true}, Case{"arm", "arm2", false},
                        Case{"arm", "xarm", false}, Case{"arm.*", "arm2", true}, Case{"arm.*", "xarm", false},
                        Case{"ARM", "arm", false}, Case{"a(r|x)m", "axm", true}, Case{"\\d+", "42", true}}) {
    EXPECT_EQ(std::regex_match(c.name, CreateModuleNameRegex(c.pattern)), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(CreateModuleNameRegexTest, RefusesMalformedAndOverlongPatterns) {
  // Among the less obvious ones, "[z-a]" is a reversed range, "a{2,1}" has a minimum above its
  // maximum, and "(?<x>a)" is a named group, which the grammar of std::regex lacks.
  for (std::string const pattern : {"(", "arm(", "[z-a]", "*", "a{2,1}", "(?<x>a)"}) {
    EXPECT_THROW(CreateModuleNameRegex(pattern), std::regex_error) << pattern;
  }
  // A character class keeps the accepted pattern cheap to compile.
  std::string at_limit = "[" + std::string(kMaxModuleNamePatternSize - 2, 'a') + "]";
  // The two brackets and kMaxModuleNamePatternSize - 2 letters add up to exactly the bound, so the
  // longest accepted size is what gets compiled next.
  ASSERT_EQ(at_limit.size(), kMaxModuleNamePatternSize);
  EXPECT_TRUE(std::regex_match("a", CreateModuleNameRegex(at_limit)));
  // The extra "a" after the bracket keeps the pattern well formed, so its length is the one reason
  // to refuse it. A try block is used because EXPECT_THROW would not show the code.
  try {
    CreateModuleNameRegex(at_limit + "a");
    ADD_FAILURE() << "an over-long pattern was compiled";
  } catch (std::regex_error const& e) {
    EXPECT_EQ(e.code(), std::regex_constants::error_complexity);
  }
}

// Deep nesting overflows the compiler's stack long before the size bound.
// The count reads parentheses as std::regex does: escaped ones and those in
// bracket expressions are none, a bracket expression ends at its first ']'
// ("[]" included), and "\c" takes the next character as it is.
TEST(CreateModuleNameRegexTest, RefusesDeeplyNestedGroups) {
  auto repeat = [](std::string const& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::size_t const limit = kMaxModuleNamePatternNesting;
  struct Case {
    char const* what;
    std::string pattern;
    bool refused;
  };
  // Refused cases open limit + 1 groups that are truly nested. In "escaped closers" a counter that
  // took "\)" for a closer would fall back to 0 after each unit and see a depth of 1. The accepted
  // cases check the reverse: 4 * limit groups side by side are only one deep, and openers that are
  // escaped or bracketed add no depth.
  for (auto const& c : {
           Case{"at the limit", repeat("(", limit) + repeat(")", limit), false},
           Case{"one deeper", repeat("(", limit + 1) + repeat(")", limit + 1), true},
           Case{"non-capturing", repeat("(?:", limit + 1) + repeat(")", limit + 1), true},
           Case{"many groups side by side", repeat("(a)", 4 * limit), false},
           Case{"escaped closers", repeat("(\\)", limit + 1) + repeat(")", limit + 1), true},
           Case{"bracketed closers", repeat("([)]", limit + 1) + repeat(")", limit + 1), true},
           Case{"lookahead", repeat("(?=", limit + 1) + repeat(")", limit + 1), true},
           Case{"empty brackets end at once", repeat("([]", limit + 1) + repeat(")", limit + 1), true},
           Case{"closer after a class name", repeat("([[:w:])]", limit + 1) + repeat(")", limit + 1), true},
           Case{"closers taken by \\c", repeat("(\\c)", limit + 1) + repeat(")", limit + 1), true},
           Case{"escaped openers", repeat("\\(", 2 * limit), false},
           Case{"bracketed openers", repeat("[(]", 300), false},
           Case{"openers taken by \\c", repeat("\\c(", 300), false},
       }) {
    SCOPED_TRACE(c.what);
    if (!c.refused) {
      EXPECT_NO_THROW(CreateModuleNameRegex(c.pattern));
      continue;
    }
    try {
      CreateModuleNameRegex(c.pattern);
      ADD_FAILURE() << "compiled";
    } catch (std::regex_error const& e) {
      // A syntax error would carry another code, so this also proves that the depth check refused
      // the pattern.
      EXPECT_EQ(e.code(), std::regex_constants::error_complexity);
    }
  }
}

}  // namespace
}  // namespace kelvoe::sm
