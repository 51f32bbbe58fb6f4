/*
 * Throws the shared null-reference exception and converts string views to and from their C form
 * without copying.
 */
#pragma once

#include <string_view>

#include "kelvo/c/types.h"
#include "kelvo/common/util/exception.h"

namespace kelvo::detail {

inline constexpr const char* kNullReferenceText = "Reference is null.";

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowNullReference() {
  throw common::util::KelvoException(kNullReferenceText);
}

// The result borrows the bytes of s, which must outlive it.
constexpr kelvo_string_view_t ToC(std::string_view s) noexcept { return kelvo_string_view_t{s.data(), s.size()}; }

constexpr std::string_view FromC(kelvo_string_view_t s) noexcept { return std::string_view(s.str, s.len); }

}  // namespace kelvo::detail
