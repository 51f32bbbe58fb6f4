#pragma once

#include <cstddef>
#include <cstdint>

// Byte-counting global allocation functions for the binaries that compile
// heap_meter.cpp: they keep the live heap and its peak (usable sizes, as
// malloc hands them out), and can refuse allocations, each refusal counted.
namespace kelvoe::sm::test::heap {

// Live heap bytes of the process, counted while counting is on (from the
// start): a block freed while on but allocated while off makes it smaller.
std::int64_t Live() noexcept;

// The highest Live() since the last ResetPeak().
std::int64_t Peak() noexcept;
void ResetPeak() noexcept;

// Turns the counting of Live() and Peak() on or off. Counting makes every
// allocation update two shared counters, which threads that allocate at
// once contend on: off, allocations cost what malloc costs.
void Count(bool on) noexcept;

// From now on an allocation fails when the live heap would pass `ceiling`
// bytes, or when it asks for more than `largest`; without a call, none does.
void FailAbove(std::int64_t ceiling) noexcept;
void FailLargerThan(std::size_t largest) noexcept;
void FailNone() noexcept;

// Allocations refused so far, by these limits or by malloc.
std::size_t Failed() noexcept;

}  // namespace kelvoe::sm::test::heap
