// The node's module-name matcher against std::regex_match of the same
// pattern: the same names match, and what the matcher cannot say the same
// way is refused rather than guessed.
#include "module_name_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kelvoe/sm/node.h"

namespace kelvoe::sm {
namespace {

using namespace std::string_literals;

// Names that tell the cases below apart: prefixes and extensions of each
// other, case, digits, punctuation, line terminators, bytes above 0x7f and a
// NUL.
std::vector<std::string> const kNames = {
    "",        "a",        "aa",       "aaa",    "ab",       "abab",   "b",       "ba",       "arm",
    "arm2",    "xarm",     "ARM",      "arm_1",  "arm-1",    "arm.1",  "arm/1",   "camera",   "cam",
    "42",      "4a",       "_",        " ",      "a b",      "\t",     "\n",      "\r",       "a\nb",
    "a\rb",    "a\0b"s,    "\0"s,      "\x80",   "\xe9",     "\xff",   "a\xe9",   "[x]",      "{2}",
    "a{2}",    "^",        "$",        "\\",     "-",        "]",      "}",       "a*",       "/",
    "\f",      "\v",       "\x08",     "\x01",   "é",        "Z9_",    "a.b",     "arm|cam",
};

void ExpectAgrees(std::string const& pattern) {
  SCOPED_TRACE("pattern '" + pattern + "'");
  std::regex const reference = CreateModuleNameRegex(pattern);
  auto const matcher = ModuleNameMatcher::Create(pattern);
  ASSERT_TRUE(matcher) << "refused; RE2 form: " << ModuleNameMatcher::Translate(pattern).value_or("<none>");
  for (auto const& name : kNames) {
    EXPECT_EQ(matcher->Matches(name), std::regex_match(name, reference))
        << "name '" << name << "', RE2 form " << *ModuleNameMatcher::Translate(pattern);
  }
}

TEST(ModuleNameMatcherTest, AgreesWithStdRegexOnEveryAcceptedForm) {
  std::vector<std::string> const patterns = {
      // The empty pattern, exact names and prefixes.
      "", "arm", "arm.*", ".*arm", "arm2|arm", "a", "ARM",
      // Anchors, also where they can never hold.
      "^arm$", "^arm", "arm$", "a^b", "a$b", "^$", "(^a|b)+", "a|^", "$",
      // Dot against line terminators.
      ".", "a.b", ".*", "...", "[^.]*",
      // Quoted classes, in and out of brackets.
      "\\d+", "\\D", "\\w+", "\\W", "\\s", "\\S", "[\\d_]+", "[\\W]", "[\\D\\s]", "[^\\w]", "\\d\\w*",
      // Bracket expressions: ranges, negation, dashes, named classes.
      "[a-c]+", "[^a]*", "[-a]", "[a-]", "[a\\-z]+", "[-]", "[^-]", "[--/]", "[a-b-]", "[a-c-e]", "[!--]",
      "[[:alpha:]]+", "[[:digit:][:upper:]]+", "[[:space:]]", "[[:punct:]]", "[[:alnum:]_]+", "[[:xdigit:]]+",
      "[[:lower:]]", "[[:blank:]]", "[[:cntrl:]]", "[[:print:]]+", "[[:graph:]]+", "[[:w:]]+", "[[:ALPHA:]]",
      "[\\x80-\\xff]", "[\\x80-\\x7f]", "[\\x00-\\x7f]+", "[^\\n]*", "[\\n\\r]", "[[]", "[a[]+", "[(]", "[)|]",
      "[.*+?]", "[$^]", "[\\]]", "[\\[\\]]+", "[\\\\]", "[{}]+", "[a^]",
      // Alternation and empty alternatives.
      "arm|cam.*", "(a|b)c", "a|", "|a", "|", "()", "(|a)+", "(a|)+b", "(?:ab|a)b", "a|b|", "(()|b)*",
      // Greedy and lazy quantifiers.
      "a*", "a+", "a?", "a*?", "a+?", "a??", "(ab)*?", "(a|ab)*?b", "a*b+?a??",
      // Counted repeats.
      "a{2}", "a{2,}", "a{0,2}", "a{0}", "a{0,0}", "(ab){1,3}", "a{1,1}b", "a{3}?", "a{001}", "(a{2}){1,2}",
      "a{1000}", "a{0,1000}",
      // Counted repeats whose counts multiply beyond 1000.
      "(?:a{40}){30}", "(?:ab{0,40}){0,30}", "(?:(?:a|b){2,40}){0,30}", "(?:a{500}|b){3}", "(?:a{2}){501}",
      "(?:[a-z]{1,40}_){1,30}[a-z]+", "(?:a{0,2}b?){0,600}", "(?:(?:a{10}){10}){0,20}", "(?:a{40}){2,}",
      "(?:^a{40}|b){0,30}", "(?:a{40}?){30}?",
      // Escapes of syntax characters and control characters.
      "\\.", "arm\\.1", "\\\\", "\\*", "\\(\\)", "\\[x\\]", "\\{2\\}", "a\\{2\\}", "\\^", "\\$", "\\|", "\\/",
      "\\-", "\\]", "\\}", "\\t", "\\n", "a\\nb", "\\r", "\\f", "\\v", "\\x41", "\\x61+", "\\xe9", "a\\xE9",
      "\\x00", "a\\x00b",
      // Word boundaries.
      "a\\b", "\\bab\\b", "a\\Bb", "\\b", "\\B", "arm\\b.*", ".*\\B.*",
      // Characters that are ordinary outside brackets.
      "]", "}", "a]", "[x]", "\\[x]", "a}",
      // Backtracking cases (short names keep std::regex quick).
      "(a*)*b", "(a|a)*b", "(.*)*x", "(a+)+", "(a|aa)*", "((a)*)*",
      // Bytes in the pattern itself.
      "\xe9", "a\xe9", "\x80|\xff", "a\0b"s, "\0"s, "é",
  };
  for (auto const& pattern : patterns) ExpectAgrees(pattern);
}

std::string Repeat(std::string const& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Counted repeats whose counts multiply beyond RE2's limit of 1000, which
// std::regex runs cheaply: accepted, and matching like std::regex, at and
// around every count.
TEST(ModuleNameMatcherTest, AgreesOnNestedCountedRepeatsBeyondRe2sLimit) {
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  std::vector<Case> const cases = {
      {"(?:[a-z]{1,40}_){1,30}[a-z]+",
       {"arm_left", "a_b", "a", "_a", "a__b", "arm_", Repeat("a_", 30) + "a", Repeat("a_", 31) + "a",
        Repeat("x", 40) + "_y", Repeat("x", 41) + "_y", "arm_Left"}},
      {"(?:[a-z0-9_]{1,64}/){1,32}",
       {"a/", "a/b/", "a", "/", "a//", Repeat("z", 64) + "/", Repeat("z", 65) + "/", Repeat("ab/", 32),
        Repeat("ab/", 33), "arm_1/cam_2/"}},
      {"(?:a{500}|b){3}",
       {"bbb", "bb", "bbbb", Repeat("a", 500) + "bb", "b" + Repeat("a", 500) + "b", Repeat("a", 1500),
        Repeat("a", 1499) + "b", Repeat("a", 499) + "bb", Repeat("a", 1000) + "b"}},
      {"(?:a{2}){501}", {Repeat("a", 1002), Repeat("a", 1000), Repeat("a", 1004), Repeat("a", 1001), ""}},
      {"(?:x{2}){2,501}", {"xxxx", "xx", "xxxxx", Repeat("x", 1002), Repeat("x", 1004), Repeat("x", 600)}},
      {"(?:(?:ab){0,40}c){0,30}",
       {"", "c", "abc", "ababc", "ab", Repeat("abc", 30), Repeat("c", 31), Repeat("ab", 40) + "c",
        Repeat("ab", 41) + "c"}},
      {"(?:a{0,3}b){2,400}", {"bb", "b", "aaabaaab", "aaaabb", Repeat("ab", 400), Repeat("b", 401), "abab"}},
      {"(?:(?:a|b){2}){501,}",
       {Repeat("ab", 501), Repeat("ab", 500), Repeat("ba", 700), Repeat("ab", 501) + "a", ""}},
      {"(?:(?:a{10}){10}b){20}",
       {Repeat(Repeat("a", 100) + "b", 20), Repeat(Repeat("a", 100) + "b", 19),
        Repeat(Repeat("a", 100) + "b", 21), Repeat(Repeat("a", 99) + "b", 20)}},
      {"(?:[ab]{3}){400}", {Repeat("abb", 400), Repeat("ab", 600), Repeat("abc", 400), Repeat("a", 1201)}},
      {"(?:a{2}?b){600}", {Repeat("aab", 600), Repeat("ab", 600), Repeat("aab", 599)}},
      {"(?:(?:a{40}){30})?c", {"c", Repeat("a", 1200) + "c", Repeat("a", 40) + "c", "ac"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("pattern '" + c.pattern + "'");
    std::regex const reference = CreateModuleNameRegex(c.pattern);
    auto const matcher = ModuleNameMatcher::Create(c.pattern);
    ASSERT_TRUE(matcher);
    for (auto const& name : c.names) {
      EXPECT_EQ(matcher->Matches(name), std::regex_match(name, reference)) << "name '" << name.substr(0, 60) << "'";
    }
  }
}

// Patterns std::regex accepts whose meaning RE2 cannot run, or that the two
// dialects read differently: refused, never guessed.
TEST(ModuleNameMatcherTest, RefusesWhatItCannotSayTheSameWay) {
  struct Case {
    char const* what;
    std::string pattern;
  };
  std::vector<Case> const cases = {
      {"back-reference", "(a)\\1"},
      {"multi-digit back-reference", "((((((((((a))))))))))\\10"},
      {"NUL escape", "\\0"},
      {"NUL escape in brackets", "[\\0]"},
      {"lookahead", "(?=a)a"},
      {"negative lookahead", "(?!b)a"},
      {"empty class", "[]"},
      {"full class", "[^]"},
      {"empty class then a bracket", "[]a]"},
      {"backspace in brackets", "[\\b]"},
      {"control escape", "\\cA"},
      {"control escape in brackets", "[\\cA]"},
      {"unicode escape", "\\u0041"},
      {"identity escape of a letter", "\\a"},
      {"identity escape of a letter in brackets", "[\\q]"},
      {"identity escape of punctuation", "\\:"},
      {"identity escape of a high byte", "\\\xe9"},
      {"stacked quantifiers", "a**"},
      {"stacked counted repeats", "a{2}{3}"},
      {"quantifier after a lazy one", "a*??"},
      {"plus after star", "a*+"},
      {"repeat above RE2's limit", "a{1001}"},
      {"upper bound above RE2's limit", "a{0,1001}"},
      {"repeat that wraps around in std::regex", "a{4294967296}"},
      {"collating symbol", "[[.a.]]"},
      {"equivalence class", "[[=a=]]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // std::regex takes it: the refusal is the matcher's.
    EXPECT_NO_THROW(CreateModuleNameRegex(c.pattern)) << c.pattern;
    EXPECT_FALSE(ModuleNameMatcher::Create(c.pattern)) << c.pattern;
  }
  // What std::regex refuses stays refused.
  for (std::string const pattern : {"(", "a)", "[a", "*", "a{2,1}", "(?<x>a)", "\\", "[z-a]", "a{,2}"}) {
    EXPECT_FALSE(ModuleNameMatcher::Create(pattern)) << pattern;
  }
}

// Random patterns over a small alphabet of tokens against every short name
// over a small alphabet: wherever the matcher accepts a pattern, it agrees
// with std::regex_match.
TEST(ModuleNameMatcherTest, AgreesOnRandomPatterns) {
  std::vector<std::string> const tokens = {
      "a", "b", "1", "_", "-", "\n", "\r", "\xe9", ".", "*", "+", "?", "*?", "|", "(", ")", "(?:", "^", "$",
      "{1,2}", "{2}", "{0}", "{0,}", "[ab]", "[^a]", "[a-b]", "[-a]", "[a-]", "[\\w-]", "[\\n]", "[[:alpha:]]",
      "[a-\\xe9]", "[\\x80-\\x7f]", "[.]", "[", "]", "[^", "\\d", "\\w", "\\s", "\\W", "\\b", "\\B", "\\.", "\\-",
      "\\]", "\\xe9", "\\r", "}", "{40}", "{0,30}", "{1,40}", "{30,}"};
  std::string const alphabet = "ab1_-\n\r\xe9";
  std::vector<std::string> names = {""};
  for (std::size_t begin = 0, length = 1; length <= 3; ++length) {
    std::size_t const end = names.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) names.push_back(names[i] + c);
    }
    begin = end;
  }

  std::minstd_rand rng(20240611);
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string pattern;
    int const length = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < length; ++i) pattern += tokens[rng() % tokens.size()];
    std::regex reference;
    try {
      reference = CreateModuleNameRegex(pattern);
    } catch (std::regex_error const&) {
      continue;
    }
    auto const matcher = ModuleNameMatcher::Create(pattern);
    if (!matcher) continue;
    ++compared;
    for (auto const& name : names) {
      ASSERT_EQ(matcher->Matches(name), std::regex_match(name, reference))
          << "pattern '" << pattern << "' (RE2 form " << *ModuleNameMatcher::Translate(pattern) << "), name '"
          << name << "'";
    }
  }
  // Most random patterns are malformed; enough must be left to compare.
  EXPECT_GT(compared, 500);
}

// Random nests of counted repeats over small atoms, their counts chosen so
// that they multiply beyond RE2's limit, against random names: the matcher
// accepts every one and agrees with std::regex_match. The atoms never match
// the empty name, which keeps std::regex's backtracking over short names
// quick.
TEST(ModuleNameMatcherTest, AgreesOnRandomNestedCountedRepeats) {
  std::vector<std::string> const atoms = {"a", "b", "[ab]", "(?:a|b)", "a+", "(?:ab|b)", ".", "\\w", "(?:a|)b"};
  std::minstd_rand rng(20240613);
  auto const count = [&](long low_max, long high_min, long high_max) {
    long const low = 1 + static_cast<long>(rng() % static_cast<unsigned>(low_max));
    long const high = high_min + static_cast<long>(rng() % static_cast<unsigned>(high_max - high_min + 1));
    switch (rng() % 3) {
      case 0:
        return "{" + std::to_string(low) + "," + std::to_string(high) + "}";
      case 1:
        return "{" + std::to_string(low) + ",}";
      default:
        return "{" + std::to_string(low) + "}";
    }
  };
  int matched = 0;
  for (int round = 0; round < 150; ++round) {
    std::string inner;
    for (int i = 1 + static_cast<int>(rng() % 2); i > 0; --i) inner += atoms[rng() % atoms.size()];
    std::string pattern = "(?:" + inner + ")" + count(2, 35, 60);
    if (rng() % 2) pattern += atoms[rng() % atoms.size()];
    pattern = "(?:" + pattern + ")" + count(2, 30, 40);
    if (rng() % 2) pattern = atoms[rng() % atoms.size()] + pattern;
    SCOPED_TRACE("pattern '" + pattern + "'");
    std::regex const reference = CreateModuleNameRegex(pattern);
    auto const matcher = ModuleNameMatcher::Create(pattern);
    ASSERT_TRUE(matcher);
    for (int n = 0; n < 40; ++n) {
      std::string name;
      int const length = static_cast<int>(rng() % 9);
      for (int i = 0; i < length; ++i) name += "abc"[rng() % 3];
      bool const matches = std::regex_match(name, reference);
      ASSERT_EQ(matcher->Matches(name), matches) << "name '" << name << "'";
      matched += matches ? 1 : 0;
    }
  }
  // Enough names must match to tell the copies apart.
  EXPECT_GT(matched, 300);
}

}  // namespace
}  // namespace kelvoe::sm
