#pragma once
// Constraint layout: a rectangle cut into parts side by side or top to bottom.
//
// A part asks for a length (exactly n cells), a minimum (at least n cells, and a share of what is
// left), a percentage of the room, or a fill (only a share of what is left, by weight). The room
// is the rectangle's length less `spacing` cells between neighbouring parts. Sizes are settled
// thus:
//   1. Lengths and minimums ask for n. Percentages ask for floor(room × (P + p) / 100) −
//      floor(room × P / 100), P being the sum of the percentages before them, so percentages
//      that add up to 100 fill the room exactly. Fills ask for nothing.
//   2. In order, each part gets what it asks for as far as the room still holds it: when the
//      asks do not fit, the later parts shrink first, down to nothing.
//   3. What is left goes to the minimums (weight 1) and the fills (their weight), in proportion,
//      the cells a division leaves over one each to the first of them. Without a minimum or a
//      fill it stays unused after the last part.

#include "drox/src/widgets/rect.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::drox::widgets {

enum class Direction : uint8_t { Vertical, Horizontal };

struct Constraint {
  enum class Kind : uint8_t { Length, Min, Percentage, Fill };
  Kind kind = Kind::Length;
  uint16_t value = 0;

  static constexpr Constraint length(uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint percentage(uint16_t p) { return {Kind::Percentage, p}; }
  static constexpr Constraint fill(uint16_t weight = 1) { return {Kind::Fill, weight}; }
};

// The sizes of the parts in a room of `room` cells.
std::vector<uint16_t> solve_sizes(uint16_t room, std::span<const Constraint> constraints);

// The parts of `area` in order (left to right, or top to bottom), `spacing` cells apart.
std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints,
                        uint16_t spacing = 0);

// The same for a fixed number of parts: `auto [top, rest] = split(area, Direction::Vertical,
// {Constraint::length(1), Constraint::min(0)});`
template <size_t N>
std::array<Rect, N> split(const Rect& area, Direction direction, const Constraint (&constraints)[N],
                          uint16_t spacing = 0) {
  const auto parts = split(area, direction, std::span<const Constraint>(constraints, N), spacing);
  std::array<Rect, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = parts[i];
  return out;
}

}  // namespace qel::drox::widgets
