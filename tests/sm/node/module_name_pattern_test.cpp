// The one reading of a module-name pattern against std::regex itself: it
// stops where std::regex stops, with the same error, counts std::regex's
// states exactly enough to know its limit, and refuses what would cost too
// much to compile before anything is compiled.
#include "module_name_pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kelvoe/sm/node.h"

namespace kelvoe::sm {
namespace {

using namespace std::string_literals;

std::string Repeat(std::string const& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// What std::regex says of `pattern`: nothing, or the code it throws.
std::optional<std::regex_constants::error_type> StdVerdict(std::string const& pattern) {
  try {
    std::regex const compiled(pattern, std::regex_constants::ECMAScript);
  } catch (std::regex_error const& e) {
    return e.code();
  }
  return std::nullopt;
}

std::string Describe(std::optional<std::regex_constants::error_type> verdict) {
  return verdict ? "error " + std::to_string(static_cast<int>(*verdict)) : "accepted";
}

// Malformed forms of every kind the scanner and the compiler can stop at,
// next to valid ones: the reading gives each std::regex's own verdict.
TEST(ModuleNamePatternTest, StopsWhereStdRegexStopsWithItsError) {
  std::vector<std::string> const patterns = {
      // Groups and assertions.
      "(", ")", "a)", "(a", "(?", "(?x)", "(?:", "(?=a", "(?!a)", "(?<a>b)", "()", "(?:)", "(?=)", "^*", "$+",
      "\\b?", "(?=a)*", "a|*", "|", "(|)",
      // Escapes.
      "\\", "a\\", "\\c", "\\cA", "\\x", "\\x4", "\\x4g", "\\x41", "\\u004", "\\u0041", "\\1", "(a)\\1", "(a\\1)",
      "\\0", "\\00", "\\01", "(a)\\2", "(a)(b)\\2", "\\d", "\\q", "\\\0"s, "a\0b"s, "\\u00e9",
      // Quantifiers and intervals.
      "*", "+a", "?", "a**", "a*?", "a*??", "a{", "a{1", "a{1,", "a{1,2", "a{,2}", "a{x}", "a{1x}", "a{1,x}",
      "a{2,1}", "a{1,2,3}", "{1}", "a{1}{2}", "a{0}", "a{0,0}", "a{001}", "a{4294967297,2}", "a{2147483648}",
      "a{9223372036854775807,2}",
      // Brackets.
      "[", "[a", "[^", "[]", "[^]", "[]a]", "[a-]", "[-a]", "[a-c-e]", "[z-a]", "[a-\\d]", "[\\d-z]", "[\\w-]",
      "[a--]", "[--a]", "[[]", "[[", "[[:", "[[:alpha:]]", "[[:alpha:]", "[[:alpha]]", "[[:foo:]]", "[[:w:]]",
      "[[.a.]]", "[[.ab.]]", "[[.space.]]", "[[.a.]-z]", "[[=a=]]", "[[=ab=]]", "[[=a=]-z]", "[a-[.z.]]", "[\\B]",
      "[\\b]", "[\\1]", "[\\0]", "[\\x41-\\x5a]", "[\\cA]", "[\\u0041]", "[\\", "[a\\]", "[\\]]", "[^-]",
      "[\xe9-\x41]", "[\x41-\xe9]",
  };
  for (auto const& pattern : patterns) {
    auto const expected = StdVerdict(pattern);
    EXPECT_EQ(Describe(ScanModuleNamePattern(pattern).error), Describe(expected)) << "pattern '" << pattern << "'";
  }
}

// Counts and back-references with more digits than a long holds overflow
// it inside std::regex, which does not guard against that: refused instead.
TEST(ModuleNamePatternTest, RefusesNumbersThatWouldOverflowStdRegex) {
  for (std::string const pattern : {"a{9223372036854775808}", "a{1,99999999999999999999}", "(a)\\99999999999999999999"}) {
    EXPECT_TRUE(ScanModuleNamePattern(pattern).error) << pattern;
    EXPECT_THROW(CreateModuleNameRegex(pattern), std::regex_error) << pattern;
  }
}

// Random patterns over tokens that open, close and break every construct.
TEST(ModuleNamePatternTest, AgreesWithStdRegexOnRandomPatterns) {
  std::vector<std::string> const tokens = {
      "a", "b", "-", ".", "*", "+", "?", "|", "(", ")", "(?:", "(?=", "(?!", "(?", "^", "$", "[", "]", "[^", "{",
      "}", ",", "{1}", "{0,2}", "{2,}", "{2,1}", "{3", "1", "\\", "\\1", "\\2", "\\0", "\\b", "\\B", "\\c", "\\d",
      "\\D", "\\x4", "\\x41", "\\u", "[:alpha:]", "[:no:]", "[.a.]", "[.ab.]", "[=a=]", "[=", "[:", "\\w", "\\]"};
  std::minstd_rand rng(20240612);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    int const length = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < length; ++i) pattern += tokens[rng() % tokens.size()];
    auto const expected = StdVerdict(pattern);
    ASSERT_EQ(Describe(ScanModuleNamePattern(pattern).error), Describe(expected)) << "pattern '" << pattern << "'";
    (expected ? refused : accepted) += 1;
  }
  // Both verdicts must be well represented.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

// Groups of every kind count; what std::regex reads as characters does not.
TEST(ModuleNamePatternTest, TellsTheGroupNesting) {
  struct Case {
    std::string pattern;
    std::size_t nesting;
  };
  for (auto const& c : {Case{"arm", 0}, Case{"((a)(b(c)))", 3}, Case{"(?:(?=(a)))", 3}, Case{"\\((a)", 1},
                        Case{"[(](a)", 1}, Case{"\\c((a)", 1}, Case{"(a)(b)(c)", 1}, Case{"[[:w:](]((a))", 2}}) {
    EXPECT_EQ(ScanModuleNamePattern(c.pattern).nesting, c.nesting) << c.pattern;
  }
}

// std::regex refuses an automaton of more than 100000 states. The reading
// copies counted repeats state by state as std::regex does, so it finds
// the same last count that fits, for shapes whose copies link back, branch
// and nest.
TEST(ModuleNamePatternTest, KnowsStdRegexsLimitOnStatesExactly) {
  struct Family {
    std::string prefix;
    std::string suffix;
    long low;
    long high;
  };
  std::vector<Family> const families = {
      {"a{", "}", 99900, 100100},
      {"(?:ab|c?){", "}", 9950, 10050},
      {"(a*b+){", "}c", 14200, 14400},
      {"(?:(?:x|y){2,3}|z){", "}", 3300, 3400},
      {"(?:a{3}b?){", ",}", 9950, 10050},
      {"(?:[ab]|(?:)){0,", "}", 11050, 11150},
  };
  for (auto const& f : families) {
    auto const pattern = [&](long n) { return f.prefix + std::to_string(n) + f.suffix; };
    // The largest count std::regex compiles.
    long low = f.low;
    long high = f.high;
    ASSERT_FALSE(StdVerdict(pattern(low))) << pattern(low);
    ASSERT_EQ(StdVerdict(pattern(high)), std::regex_constants::error_space) << pattern(high);
    while (high - low > 1) {
      long const mid = (low + high) / 2;
      (StdVerdict(pattern(mid)) ? high : low) = mid;
    }
    SCOPED_TRACE(pattern(low));
    EXPECT_EQ(Describe(ScanModuleNamePattern(pattern(low)).error), "accepted");
    EXPECT_EQ(ScanModuleNamePattern(pattern(high)).error, std::regex_constants::error_space);
  }
}

// Each family makes std::regex copy a large operand many times; the reading
// refuses it with error_complexity, and the estimate is what refused it.
TEST(ModuleNamePatternTest, RefusesWhatWouldCostTooMuchToCompile) {
  struct Case {
    char const* what;
    std::string pattern;
  };
  std::vector<Case> const cases = {
      {"negated classes copied 99,000 times", "(?:[" + Repeat("\\D", 8150) + "]{1000}){99}"},
      {"equivalence classes copied 99,000 times", "(?:[" + Repeat("[=a=]", 3260) + "]{1000}){99}"},
      {"equivalence classes copied 1000 times", "[" + Repeat("[=a=]", 3260) + "]{1000}"},
      {"negated classes copied 1000 times", "[" + Repeat("\\D", 8150) + "]{1000}"},
      {"thousands of classes, each with a cache to fill", Repeat("\\d", 8192)},
      {"a long run of empty groups", Repeat("(?:)", 4096)},
      {"a long alternation", Repeat("a|", 8191)},
      {"copies of a run of empty groups", "(?:(?:){400}){99}"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const scan = ScanModuleNamePattern(c.pattern);
    EXPECT_EQ(scan.error, std::regex_constants::error_complexity);
    EXPECT_TRUE(scan.regex_bytes > kMaxModuleNamePatternMemory || scan.regex_work > kMaxModuleNamePatternRegexWork);
    EXPECT_FALSE(scan.re2);
    try {
      CreateModuleNameRegex(c.pattern);
      ADD_FAILURE() << "compiled";
    } catch (std::regex_error const& e) {
      EXPECT_EQ(e.code(), std::regex_constants::error_complexity);
    }
  }
}

// What people write stays cheap by far, and so do large patterns without
// costly parts.
TEST(ModuleNamePatternTest, OrdinaryPatternsStayWellWithinTheBudget) {
  std::string names;
  for (int i = 0; i < 1300; ++i) names += (i ? "|module_" : "module_") + std::to_string(i);
  for (std::string const& pattern : std::vector<std::string>{
           "", "arm", "arm.*", "(?:[a-z]{1,40}_){1,30}[a-z]+", "(?:[a-z0-9_]{1,64}/){1,32}", "(?:a{500}|b){3}",
        "camera_(front|rear)_[0-9]+", "[[:alpha:]_][[:alnum:]_]{0,63}", "\\w+(\\.\\w+)*", names, Repeat("a?", 8192),
        "[" + Repeat("a-z", 5000) + "]"}) {
    SCOPED_TRACE(pattern.substr(0, 40));
    auto const scan = ScanModuleNamePattern(pattern);
    EXPECT_FALSE(scan.error);
    EXPECT_TRUE(scan.re2);
    EXPECT_LT(scan.regex_bytes, kMaxModuleNamePatternMemory / 4);
    EXPECT_LT(scan.regex_work, kMaxModuleNamePatternRegexWork);
    EXPECT_LT(scan.matcher_work, kMaxModuleNamePatternMatcherWork);
  }
}

}  // namespace
}  // namespace kelvoe::sm
