#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kelvo/c/types.h"
#include "kelvo/common/util/exception.h"
#include "kelvoe/core/context.h"

namespace kelvoe::core {

namespace details {

// Passes a default location as line 0 with empty names.
inline void WriteLine(kelvo::logger::LoggerRef logger, std::uint32_t level, std::source_location const& loc,
                      std::string const& text) {
  logger.Log(static_cast<kelvo_log_level_t>(level), loc.line(), loc.file_name(), loc.function_name(), text.data(),
             text.size());
}

// Logs `text` at Error when the threshold admits it, then throws it.
[[noreturn]] inline void RaiseError(Context const& ctx, std::source_location const& loc, std::string text) {
  auto logger = Context::GetRawRef(ctx).GetLogger();
  if (logger.GetLogLevel() <= KELVO_LOG_LEVEL_ERROR) WriteLine(logger, KELVO_LOG_LEVEL_ERROR, loc, text);
  throw kelvo::common::util::KelvoException(std::move(text));
}

}  // namespace details

struct Context::OpLog {
  Context* ctx;
  std::source_location loc;

  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) const {
    ctx->Log(KELVO_LOG_LEVEL_INFO, loc, format, std::forward<Args>(args)...);
  }
};

struct Context::OpRaise {
  Context* ctx;
  std::source_location loc;

  // Always formats (the text goes into the exception), logs at Error when the
  // threshold admits it and throws KelvoException with the text.
  template <typename... Args>
  [[noreturn]] void Error(fmt::format_string<Args...> format, Args&&... args) const {
    details::RaiseError(*ctx, loc, fmt::format(format, std::forward<Args>(args)...));
  }
};

struct Context::OpCheck {
  Context* ctx;
  std::source_location loc;
  bool ok;

  // Nothing when the condition held; otherwise what OpRaise::Error does.
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    if (ok) return;
    details::RaiseError(*ctx, loc, fmt::format(format, std::forward<Args>(args)...));
  }
};

template <typename... Args>
void Context::Log(std::uint32_t level, std::source_location loc, fmt::format_string<Args...> format,
                  Args&&... args) {
  auto logger = core.GetLogger();
  // Read the threshold first: a suppressed line formats nothing.
  if (level < static_cast<std::uint32_t>(logger.GetLogLevel())) return;
  details::WriteLine(logger, level, loc, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kelvoe::core
