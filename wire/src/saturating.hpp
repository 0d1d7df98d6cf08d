// Saturating arithmetic on unsigned 64-bit counters and bounds: results stop at 0 and at the
// largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace qel::wire {

inline constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
constexpr uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

}  // namespace qel::wire
