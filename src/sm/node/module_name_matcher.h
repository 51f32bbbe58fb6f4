#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace kelvoe::sm {

// The module names that a request's pattern selects, decided in time linear
// in the pattern and the name, whatever the pattern.
//
// A pattern means what CreateModuleNameRegex gives it: an ECMAScript regular
// expression matched against the whole name, byte by byte, with the classes
// of std::regex's traits. One reading of the pattern checks it as
// CreateModuleNameRegex does and writes an equivalent RE2 expression over
// bytes (Latin-1), which RE2 matches. Forms that RE2 cannot run, or whose
// meaning std::regex and ECMAScript do not agree on, are refused rather than
// guessed (see node.h).
class ModuleNameMatcher {
 public:
  // Memory one pattern's compiled form and its match caches may take, in
  // bytes; a pattern whose compiled form needs more is refused, and matching
  // falls back to a slower linear method rather than take more.
  static constexpr std::int64_t kMaxMemory = 4 << 20;

  // The matcher of `pattern`, or nothing when it is refused: one that
  // CreateModuleNameRegex refuses, a refused form, or one too large for
  // kMaxMemory. Throws only std::bad_alloc.
  static std::optional<ModuleNameMatcher> Create(std::string const& pattern);

  // The RE2 expression that stands for `pattern`, or nothing when it is
  // refused.
  static std::optional<std::string> Translate(std::string_view pattern);

  ModuleNameMatcher(ModuleNameMatcher&&) noexcept;
  ModuleNameMatcher& operator=(ModuleNameMatcher&&) noexcept;
  ~ModuleNameMatcher();

  // True when the whole of `name` matches. Thread-safe.
  [[nodiscard]] bool Matches(std::string_view name) const;

 private:
  explicit ModuleNameMatcher(std::unique_ptr<re2::RE2> expression) noexcept;

  std::unique_ptr<re2::RE2> expression_;
};

}  // namespace kelvoe::sm
