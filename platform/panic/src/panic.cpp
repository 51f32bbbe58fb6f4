#include "kelvoe/panic/panic.h"

#include <cstdio>
#include <cstdlib>

namespace kelvoe::panic_details {

void Panic::PrintAndAbort(std::string_view tag, std::string_view message) const noexcept {
  // One write of the whole text: other threads may be logging at the same time.
  std::string text;
  try {
    text = fmt::format("[{}] {} @{}:{} {}\n", tag, message, loc_.file_name(), loc_.line(), loc_.function_name());
  } catch (...) {
    text = "[panic] out of memory while reporting a panic\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelvoe::panic_details
