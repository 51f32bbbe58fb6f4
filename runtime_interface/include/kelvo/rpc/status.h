#pragma once

#include <cstdint>

namespace kelvo::rpc {

// The outcome code of one RPC call: 0 success, 1002 method not implemented or
// no handler served, 1003 serving context gone; other codes come from the
// runtime and pass through unchanged. Carries no text.
class Status {
 public:
  static constexpr std::uint32_t kOk = 0;
  static constexpr std::uint32_t kNotImplemented = 1002;
  static constexpr std::uint32_t kContextGone = 1003;

  constexpr Status() noexcept = default;
  constexpr explicit Status(std::uint32_t code) noexcept : code_(code) {}

  constexpr std::uint32_t Code() const noexcept { return code_; }
  constexpr bool OK() const noexcept { return code_ == kOk; }

  friend constexpr bool operator==(Status, Status) noexcept = default;

 private:
  std::uint32_t code_ = kOk;
};

}  // namespace kelvo::rpc
