#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo/c/records.h"
#include "kelvo/detail/null_reference.h"

namespace kelvo::logger {

// One-pointer reference to the runtime's logger record. Copyable; owns
// nothing. Every operation throws KelvoException "Reference is null." when
// the reference is null.
class LoggerRef {
 public:
  LoggerRef() noexcept = default;
  explicit LoggerRef(const kelvo_logger_base_t* base) noexcept : base_(base) {}

  // The level below which lines are dropped.
  kelvo_log_level_t GetLogLevel() const {
    if (base_ == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
    return base_->get_log_level(base_->impl);
  }

  // Hands one finished line to the logger; file and function names must be
  // terminated (empty when there is no source location).
  void Log(kelvo_log_level_t level, std::uint32_t line, const char* file_name, const char* function_name,
           const char* data, std::size_t size) const {
    if (base_ == nullptr) [[unlikely]] {
      kelvo::detail::ThrowNullReference();
    }
    base_->log(base_->impl, level, line, file_name, function_name, data, size);
  }

  const kelvo_logger_base_t* NativeHandle() const noexcept { return base_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

 private:
  const kelvo_logger_base_t* base_ = nullptr;
};

}  // namespace kelvo::logger
