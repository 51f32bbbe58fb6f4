#pragma once

#include <cstddef>

// Byte-counting global allocation functions for the binaries that compile
// heap_meter.cpp: they keep the live heap and its peak (usable sizes, as
// malloc hands them out), and can refuse allocations, each refusal counted.
namespace kelvoe::sm::test::heap {

// Live heap bytes of the process.
std::size_t Live() noexcept;

// The highest Live() since the last ResetPeak().
std::size_t Peak() noexcept;
void ResetPeak() noexcept;

// From now on an allocation fails when the live heap would pass `ceiling`
// bytes, or when it asks for more than `largest`; without a call, none does.
void FailAbove(std::size_t ceiling) noexcept;
void FailLargerThan(std::size_t largest) noexcept;
void FailNone() noexcept;

// Allocations refused so far, by these limits or by malloc.
std::size_t Failed() noexcept;

}  // namespace kelvoe::sm::test::heap
