// Hostile module-name patterns against a whole node, each run in a child
// process with a ceiling on its memory: the address space (RLIMIT_AS) in a
// plain build, the live heap under sanitizers, whose shadow memory the
// address space would mostly measure. This binary's allocation functions
// count the live heap and fail chosen allocations (heap_meter.cpp).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "heap_meter.h"
#include "kelvoe/sm/node.h"
#include "module_name_pattern.h"
#include "pattern_bed.h"
#include "support/child_process.h"

namespace kelvoe::sm::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Room above what the node takes once it serves: a tenth of what the
// costliest family below took to compile before it was refused up front.
constexpr std::int64_t kHeadroom = 256 << 20;

std::string Repeat(std::string const& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Runs `body` in a child process; its failures come back as the lines it
// writes. The child's exit code is 0 when it wrote none.
kelvoe::test::ChildResult RunCollecting(std::function<void(std::string&)> const& body) {
  return kelvoe::test::RunInChild([&] {
    std::string failures;
    body(failures);
    std::fputs(failures.c_str(), stderr);
    return failures.empty() ? 0 : 1;
  });
}

// The process's address space, in bytes.
std::size_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

kelvo::loopback::RuntimeOptions Options() {
  kelvo::loopback::RuntimeOptions options;
  options.delivery_threads = 4;
  options.log_level = KELVO_LOG_LEVEL_WARN;
  return options;
}

void Expect(std::string& failures, std::string const& what, std::string const& got, std::string const& want) {
  if (got != want) failures += what + ": " + got + ", expected " + want + "\n";
}

// Each family took seconds and gigabytes (or threw std::bad_alloc) while
// std::regex compiled it; under the ceiling the node answers every one, no
// allocation fails, and it goes on serving.
TEST(PatternBoundTest, HostilePatternsAreAnsweredWithinBoundedMemory) {
  struct Case {
    char const* what;
    std::string pattern;
    char const* answer;
  };
  std::vector<Case> const cases = {
      {"negated classes, copied 99,000 times", "(?:[" + Repeat("\\D", 8150) + "]{1000}){99}", "INVALID"},
      {"equivalence classes, copied 99,000 times", "(?:[" + Repeat("[=a=]", 3260) + "]{1000}){99}",
       "INVALID"},
      {"equivalence classes, copied 1000 times", "[" + Repeat("[=a=]", 3260) + "]{1000}", "INVALID"},
      {"copies of a run of empty groups", "(?:(?:){400}){99}", "INVALID"},
      {"8192 classes", Repeat("\\d", 8192), "INVALID"},
      {"8191 alternatives", Repeat("a|", 8191) + "b", "INVALID"},
      {"8192 optional characters", Repeat("a?", 8192), "SUCCESS"},
      {"one bracket of 16 KiB", "[" + Repeat("a-z", 5460) + "]", "SUCCESS"},
  };
  auto const child = RunCollecting([&](std::string& failures) {
    // One malloc arena: a thread's own arena would reserve 64 MiB of address
    // space when it first allocates, wherever that falls.
    mallopt(M_ARENA_MAX, 1);
    PatternBed bed(Options(), {"arm", "camera"});
    Expect(failures, "before", bed.Execute("arm"), "SUCCESS");
    if (kSanitized) {
      heap::FailAbove(heap::Live() + kHeadroom);
    } else {
      rlimit const limit{AddressSpace() + static_cast<rlim_t>(kHeadroom), RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) failures += "setrlimit failed\n";
    }
    for (auto const& c : cases) {
      Expect(failures, std::string(c.what) + ", action", bed.Execute(c.pattern), c.answer);
      Expect(failures, std::string(c.what) + ", fallback", bed.Fallback(c.pattern), c.answer);
      if (std::string(c.answer) == "INVALID") {
        std::string code = "compiled";
        try {
          (void)CreateModuleNameRegex(c.pattern);
        } catch (std::regex_error const& e) {
          code = e.code() == std::regex_constants::error_complexity ? "refused" : "error " + std::to_string(e.code());
        }
        Expect(failures, std::string(c.what) + ", CreateModuleNameRegex", code, "refused");
      }
    }
    Expect(failures, "after", bed.Execute("camera"), "SUCCESS");
    if (heap::Failed() != 0) failures += std::to_string(heap::Failed()) + " allocations failed\n";
  });
  EXPECT_EQ(child.status, 0) << child.err;
}

// Running out of memory while a pattern is checked or matched is answered
// like a malformed pattern, not as a failed call. Every allocation above
// 1 MiB fails, which std::regex's state vector for this pattern needs.
TEST(PatternBoundTest, RunningOutOfMemoryOnAPatternIsAnsweredInvalid) {
  std::string const pattern = "(?:a{100}){300}";
  auto const child = RunCollecting([&](std::string& failures) {
    PatternBed bed(Options(), {"arm", "camera"});
    heap::FailLargerThan(1u << 20);
    Expect(failures, "action", bed.Execute(pattern), "INVALID");
    Expect(failures, "fallback", bed.Fallback(pattern), "INVALID");
    if (heap::Failed() == 0) failures += "no allocation failed\n";
    Expect(failures, "then", bed.Execute("arm"), "SUCCESS");
    heap::FailNone();
    Expect(failures, "with memory", bed.Execute(pattern), "SUCCESS");
  });
  EXPECT_EQ(child.status, 0) << child.err;
}

// The budget holds because the estimate bounds what std::regex's compiler
// really allocates at its peak, and it refuses little more than that: for
// each shape of operand, copied by counted repeats.
TEST(PatternBoundTest, TheEstimateBoundsWhatStdRegexAllocates) {
  std::vector<std::string> const patterns = {
      "[" + Repeat("\\D", 3900) + "]{1000}",
      "[" + Repeat("[=a=]", 1000) + "]{300}",
      "(?:[" + Repeat("a-c", 500) + "x-z]{10}|\\w){50}",
      "(?:[" + Repeat("abcdefgh", 32) + "]|\\d\\S){0,2000}",
      "(?:(a)|b*|(?=c)d|[[:alpha:]]?){1000,}",
      "(?:a{1000}){90}",
      "(?:\\d{100}[^x]){150}",
      Repeat("(?:a|[bc]|)", 600),
      Repeat("\\d", 700),
  };
  for (auto const& pattern : patterns) {
    SCOPED_TRACE(pattern.substr(0, 40));
    auto const scan = ScanModuleNamePattern(pattern);
    ASSERT_FALSE(scan.error);
    std::int64_t const before = heap::Live();
    heap::ResetPeak();
    { std::regex const compiled(pattern, std::regex_constants::ECMAScript); }
    auto const peak = static_cast<double>(heap::Peak() - before);
    EXPECT_LE(peak, scan.regex_bytes * 1.02 + 4096);
    EXPECT_GE(peak, scan.regex_bytes * 0.6);
  }
}

}  // namespace
}  // namespace kelvoe::sm::test
