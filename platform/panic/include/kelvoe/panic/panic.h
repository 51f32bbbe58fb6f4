#pragma once

#include <source_location>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvoe::panic_details {

// Stops the process on a broken invariant. `wtf` is for states that cannot
// occur, `todo` for paths that are not implemented. Neither returns.
class Panic {
 public:
  explicit Panic(std::source_location loc = std::source_location::current()) noexcept : loc_(loc) {}

  template <typename... Args>
  [[noreturn]] void wtf(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    PrintAndAbort("panic().wtf", fmt::format(format, std::forward<Args>(args)...));
  }

  template <typename... Args>
  [[noreturn]] void todo(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    PrintAndAbort("panic.todo", fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes "[tag] message @file:line function" to standard error and aborts.
  [[noreturn]] void PrintAndAbort(std::string_view tag, std::string_view message) const noexcept;

 private:
  std::source_location loc_;
};

}  // namespace kelvoe::panic_details
