// Whether a moment lies inside a signed validity window [not_before, not_after) widened by a clock
// skew on both sides: valid from not_before - skew (stopping at 0) up to, not including,
// not_after + skew (stopping at the largest value). Every certificate, grant, token and record
// with a validity window is checked by this one rule; each caller maps the outcome to its own
// error values.
#pragma once

#include "wire/src/saturating.hpp"

#include <cstdint>

namespace qel::wire {

enum class WindowPosition { Before, Inside, After };

constexpr WindowPosition window_position(uint64_t now, uint64_t not_before, uint64_t not_after, uint64_t skew) {
  if (now < saturating_sub(not_before, skew)) return WindowPosition::Before;
  if (now >= saturating_add(not_after, skew)) return WindowPosition::After;
  return WindowPosition::Inside;
}

constexpr bool within_window(uint64_t now, uint64_t not_before, uint64_t not_after, uint64_t skew) {
  return window_position(now, not_before, not_after, skew) == WindowPosition::Inside;
}

}  // namespace qel::wire
