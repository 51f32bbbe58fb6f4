#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace kelvoe::sm {

// Estimated work that building one pattern's std::regex may take before
// CreateModuleNameRegex refuses it with error_complexity, in nanoseconds as
// measured where the estimate was calibrated (an 8-core x86-64 server; the
// estimate runs 1.5 to 3 times above what it measured).
inline constexpr double kMaxModuleNamePatternRegexWork = 50e6;

// Estimated work, in the same unit, that building one pattern's RE2 form may
// take before the node's matcher refuses it.
inline constexpr double kMaxModuleNamePatternMatcherWork = 50e6;

// What one reading of a module-name pattern tells, before anything is
// compiled. The reading follows std::regex (ECMAScript, libstdc++): its
// scanner token by token and its compiler state by state, so it knows where
// std::regex would stop with an error, how deep the groups nest, and how
// many states and heap blocks the compiled form would hold, counted repeats
// copied out as std::regex copies them. Alongside it writes the RE2
// expression of the same language.
struct PatternScan {
  // What CreateModuleNameRegex throws instead of compiling: the error
  // std::regex would raise for a malformed pattern, error_complexity for one
  // too long, nested too deep or too costly to compile, error_space for one
  // over std::regex's own limit on states. Nothing for a pattern it compiles.
  std::optional<std::regex_constants::error_type> error;
  // The deepest group nesting, up to where the reading stopped.
  std::size_t nesting = 0;
  // The estimated peak heap, in bytes, and work of building std::regex's
  // compiled form, up to where the reading stopped.
  double regex_bytes = 0;
  double regex_work = 0;
  // The estimated work of building the RE2 form (0 without one).
  double matcher_work = 0;
  // The RE2 expression over bytes (Latin-1) that matches the same whole
  // names; nothing when there is an error, for a form whose meaning RE2
  // cannot run or std::regex and ECMAScript read differently, or when it
  // would cost more than kMaxModuleNamePatternMatcherWork.
  std::optional<std::string> re2;
};

// Reads `pattern` (an empty one as ".*", as CreateModuleNameRegex does).
// Never throws but std::bad_alloc. Thread-safe.
PatternScan ScanModuleNamePattern(std::string_view pattern);

// The std::regex of a pattern that `scan` has read: throws scan.error when
// there is one, else compiles, which then costs what the scan estimated.
std::regex CompileModuleNamePattern(std::string const& pattern, PatternScan const& scan);

}  // namespace kelvoe::sm
