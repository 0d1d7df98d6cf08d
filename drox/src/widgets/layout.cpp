/*
 * Settles part sizes and turns them into rectangles. split takes the spacing out of the room,
 * hands what is left to solve_sizes, and lays the sizes end to end from the area's start.
 */
#include "drox/src/widgets/layout.hpp"

#include <algorithm>

namespace qel::drox::widgets {

std::vector<uint16_t> solve_sizes(uint16_t room, std::span<const Constraint> constraints) {
  std::vector<uint16_t> sizes(constraints.size(), 0);
  uint32_t left = room;
  uint32_t percent_before = 0;
  uint64_t weights = 0;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    uint32_t ask = 0;
    switch (c.kind) {
      case Constraint::Kind::Length:
      case Constraint::Kind::Min: ask = c.value; break;
      case Constraint::Kind::Percentage: {
        // Percentages use cumulative bounds, so rounding never loses or adds a cell: a room of 7
        // with 33, 33 and 34 percent gives 2, 4 − 2 = 2 and 7 − 4 = 3 cells.
        const uint64_t upto = uint64_t{room} * (percent_before + c.value) / 100;
        const uint64_t before = uint64_t{room} * percent_before / 100;
        ask = static_cast<uint32_t>(std::min<uint64_t>(upto - before, UINT16_MAX));
        percent_before += c.value;
        break;
      }
      case Constraint::Kind::Fill: ask = 0; break;
    }
    const uint32_t got = std::min(ask, left);
    sizes[i] = static_cast<uint16_t>(got);
    left -= got;
    // A minimum weighs 1 whatever its n, and a fill weighs its value, so fill(0) never gets a
    // share.
    if (c.kind == Constraint::Kind::Min) weights += 1;
    if (c.kind == Constraint::Kind::Fill) weights += c.value;
  }
  if (left == 0 || weights == 0) return sizes;
  uint32_t handed = 0;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    const uint64_t w = c.kind == Constraint::Kind::Min ? 1 : (c.kind == Constraint::Kind::Fill ? c.value : 0);
    // Example: a room of 10 with length(3), min(2) and fill(2) leaves 5 after the asks. Weights 1
    // and 2 give shares 1 and 3, and the cell the divisions drop goes to the min below, for sizes
    // 3, 4 and 3.
    const auto share = static_cast<uint32_t>(uint64_t{left} * w / weights);
    sizes[i] = static_cast<uint16_t>(sizes[i] + share);
    handed += share;
  }
  for (size_t i = 0; i < constraints.size() && handed < left; ++i) {
    const Constraint& c = constraints[i];
    const bool flexible = c.kind == Constraint::Kind::Min || (c.kind == Constraint::Kind::Fill && c.value > 0);
    if (!flexible) continue;
    ++sizes[i];
    ++handed;
  }
  return sizes;
}

std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints,
                        uint16_t spacing) {
  const bool vertical = direction == Direction::Vertical;
  const uint16_t length = vertical ? area.height : area.width;
  const uint32_t gaps = constraints.empty() ? 0 : uint32_t{spacing} * static_cast<uint32_t>(constraints.size() - 1);
  // When the gaps alone fill the length, the room is 0 and every part has size 0, though each part
  // is still placed.
  const auto room = static_cast<uint16_t>(length > gaps ? length - gaps : 0);
  const auto sizes = solve_sizes(room, constraints);
  std::vector<Rect> parts;
  parts.reserve(sizes.size());
  uint32_t at = vertical ? area.y : area.x;
  const uint32_t end = vertical ? area.bottom() : area.right();
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Starts are clamped to the area's end and sizes to the cells before it, so no part reaches
    // outside the area even when the spacing overruns it.
    const auto start = static_cast<uint16_t>(std::min(at, end));
    const auto size = static_cast<uint16_t>(std::min<uint32_t>(sizes[i], end - start));
    parts.push_back(vertical ? Rect{area.x, start, area.width, size} : Rect{start, area.y, size, area.height});
    at = uint32_t{start} + size + spacing;
  }
  return parts;
}

}  // namespace qel::drox::widgets
