#include "module_name_matcher.h"

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include <re2/re2.h>

#include "module_name_pattern.h"

namespace kelvoe::sm {

std::optional<std::string> ModuleNameMatcher::Translate(std::string_view pattern) {
  return ScanModuleNamePattern(pattern).re2;
}

std::optional<ModuleNameMatcher> ModuleNameMatcher::Create(std::string const& pattern) {
  auto scan = ScanModuleNamePattern(pattern);
  // Nothing to compile for a refused form: the answer is a refusal either way.
  if (!scan.re2) return std::nullopt;
  try {
    // std::regex has the last word on what is valid; the scan has bounded
    // what compiling costs. The expression is gone before RE2 builds its own.
    (void)CompileModuleNamePattern(pattern, scan);
  } catch (std::regex_error const&) {
    return std::nullopt;
  }
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_max_mem(kMaxMemory);
  options.set_never_capture(true);
  options.set_log_errors(false);
  auto expression = std::make_unique<re2::RE2>(*scan.re2, options);
  if (!expression->ok()) return std::nullopt;
  return ModuleNameMatcher(std::move(expression));
}

ModuleNameMatcher::ModuleNameMatcher(std::unique_ptr<re2::RE2> expression) noexcept
    : expression_(std::move(expression)) {}

ModuleNameMatcher::ModuleNameMatcher(ModuleNameMatcher&&) noexcept = default;
ModuleNameMatcher& ModuleNameMatcher::operator=(ModuleNameMatcher&&) noexcept = default;
ModuleNameMatcher::~ModuleNameMatcher() = default;

bool ModuleNameMatcher::Matches(std::string_view name) const {
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *expression_);
}

}  // namespace kelvoe::sm
