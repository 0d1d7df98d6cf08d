#pragma once
// Unsigned arithmetic that stops at the type's bounds instead of wrapping: for counters, deadlines
// and validity windows read from outside input.

#include <cstdint>
#include <limits>

namespace qel::wire {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

constexpr uint64_t saturating_inc(uint64_t v) noexcept { return saturating_add(v, 1); }

}  // namespace qel::wire
