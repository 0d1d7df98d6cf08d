/*
 * Tests the layout solver. split cuts a Rect along one direction into parts by constraints
 * (length, min, percentage, fill), with optional spacing between the parts. solve_sizes returns
 * only the sizes for a given room, and centered_clamped places a box of the wanted size in the
 * middle of an area, keeping a one-cell margin. The tables show that lengths are met before
 * flexible parts and shrink from the end when room runs out. They also show how the rest is shared
 * by weight and how percentages round so that they add up exactly.
 */
#include "drox/src/widgets/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

using C = Constraint;

// Reduces the parts to their heights so a whole split can be compared with one vector.
std::vector<uint16_t> heights(const std::vector<Rect>& parts) {
  std::vector<uint16_t> out;
  for (const Rect& r : parts) out.push_back(r.height);
  return out;
}
std::vector<uint16_t> widths(const std::vector<Rect>& parts) {
  std::vector<uint16_t> out;
  for (const Rect& r : parts) out.push_back(r.width);
  return out;
}

TEST(Layout, TheFiveRowFrame) {
  const std::vector<C> frame = {C::length(1), C::length(1), C::length(1), C::min(0), C::length(1)};
  struct Case {
    uint16_t height;
    std::vector<uint16_t> rows;
  };
  for (const auto& [height, rows] : std::vector<Case>{
           {50, {1, 1, 1, 46, 1}}, {5, {1, 1, 1, 1, 1}}, {4, {1, 1, 1, 0, 1}}, {3, {1, 1, 1, 0, 0}}, {0, {0, 0, 0, 0, 0}}}) {
    const auto parts = split(Rect{0, 0, 200, height}, Direction::Vertical, frame);
    EXPECT_EQ(heights(parts), rows) << "height " << height;
  }
  const auto [header, tabs, rule, body, status] =
      split(Rect{0, 0, 200, 50}, Direction::Vertical, {C::length(1), C::length(1), C::length(1), C::min(0), C::length(1)});
  // The body starts at y 3, below three single rows, and gets 50 − 4 = 46 rows.
  EXPECT_EQ(body, (Rect{0, 3, 200, 46}));
  EXPECT_EQ(status, (Rect{0, 49, 200, 1}));
  // The header: the rest on the left, 44 columns on the right.
  const auto [left, right] = split(header, Direction::Horizontal, {C::fill(), C::length(44)});
  EXPECT_EQ(left, (Rect{0, 0, 156, 1}));
  EXPECT_EQ(right, (Rect{156, 0, 44, 1}));
  const auto [narrow_left, narrow_right] = split(Rect{0, 0, 30, 1}, Direction::Horizontal, {C::fill(), C::length(44)});
  // At width 30 the length takes all 30 columns even though the fill comes first, which shows
  // lengths are served before fills.
  EXPECT_EQ(narrow_left.width, 0);
  EXPECT_EQ(narrow_right, (Rect{0, 0, 30, 1}));
}

TEST(Layout, PercentageSplitsFillTheRoomExactly) {
  struct Case {
    uint16_t left_percent;
    uint16_t width;
    uint16_t left;
    uint16_t right;
  };
  for (const auto& c : std::vector<Case>{{45, 100, 45, 55}, {45, 101, 45, 56}, {45, 7, 3, 4}, {46, 100, 46, 54},
                                         {46, 77, 35, 42}, {46, 1, 0, 1}, {50, 81, 40, 41}}) {
    const auto [l, r] = split(Rect{10, 2, c.width, 6}, Direction::Horizontal,
                              {C::percentage(c.left_percent), C::percentage(static_cast<uint16_t>(100 - c.left_percent))});
    EXPECT_EQ(l, (Rect{10, 2, c.left, 6})) << c.left_percent << "% of " << c.width;
    EXPECT_EQ(r, (Rect{static_cast<uint16_t>(10 + c.left), 2, c.right, 6})) << c.left_percent << "% of " << c.width;
  }
  // A percentage and the rest.
  EXPECT_EQ(widths(split(Rect{0, 0, 81, 1}, Direction::Horizontal, std::vector<C>{C::percentage(50), C::min(0)})),
            (std::vector<uint16_t>{40, 41}));
}

TEST(Layout, AThreeLineMiddleBand) {
  const std::vector<C> bands = {C::fill(), C::length(3), C::fill()};
  struct Case {
    uint16_t height;
    std::vector<uint16_t> rows;
  };
  for (const auto& [height, rows] :
       std::vector<Case>{{11, {4, 3, 4}}, {10, {4, 3, 3}}, {3, {0, 3, 0}}, {2, {0, 2, 0}}, {0, {0, 0, 0}}}) {
    EXPECT_EQ(heights(split(Rect{0, 0, 20, height}, Direction::Vertical, bands)), rows) << "height " << height;
  }
  // In an area starting at y 5 with height 10, the first fill takes 4 rows, so the band starts at
  // y 9.
  EXPECT_EQ(split(Rect{0, 5, 20, 10}, Direction::Vertical, bands)[1], (Rect{0, 9, 20, 3}));
}

TEST(Layout, LengthsMinimumsAndTheRest) {
  struct Case {
    std::vector<C> constraints;
    uint16_t room;
    std::vector<uint16_t> sizes;
  };
  const std::vector<Case> table = {
      // Top area, a section of R rows, the rest, a footer.
      {{C::length(12), C::length(6), C::min(0), C::length(2)}, 40, {12, 6, 20, 2}},
      // Too little room: the later parts shrink first.
      {{C::length(12), C::length(6), C::min(0), C::length(2)}, 15, {12, 3, 0, 0}},
      // A minimum takes its share of what is left, like a fill of weight 1.
      {{C::min(5), C::length(10), C::min(3)}, 30, {11, 10, 9}},
      {{C::min(5), C::fill(2)}, 20, {10, 10}},
      {{C::min(8)}, 5, {5}},
      // Without a flexible part the room left over stays unused.
      {{C::length(3), C::length(4)}, 20, {3, 4}},
      // A fill of weight 0 takes nothing.
      {{C::fill(0), C::fill(1)}, 9, {0, 9}},
      {{}, 10, {}},
  };
  for (const auto& c : table) {
    // Trace for min(5), length(10), min(3) in a room of 30. After the length and both minimums, 30
    // − 10 − 8 = 12 rows are left, 6 each, giving 11 and 9. For min(5) and fill(2) in 20, the 15
    // rows left are split 1:2, giving 5 + 5 and 10.
    EXPECT_EQ(solve_sizes(c.room, c.constraints), c.sizes) << "room " << c.room;
  }
}

TEST(Layout, SpacingSitsBetweenParts) {
  const auto parts = split(Rect{1, 0, 30, 1}, Direction::Horizontal,
                           std::vector<C>{C::length(2), C::length(10), C::min(8)}, 2);
  // With a spacing of 2, the second part starts at 1 + 2 + 2 = 5 and the third at 5 + 10 + 2 = 17.
  // The third takes the last 30 − 2 − 10 − 4 = 14 columns, ending at 31.
  EXPECT_EQ(parts[0], (Rect{1, 0, 2, 1}));
  EXPECT_EQ(parts[1], (Rect{5, 0, 10, 1}));
  EXPECT_EQ(parts[2], (Rect{17, 0, 14, 1}));
  // More spacing than room: every part is empty and inside the area.
  for (const Rect& r : split(Rect{0, 0, 3, 1}, Direction::Horizontal, std::vector<C>{C::min(1), C::min(1), C::min(1)}, 2)) {
    EXPECT_LE(r.right(), 3u);
  }
}

TEST(Layout, CenteredClampedRectangles) {
  struct Case {
    Rect area;
    uint16_t w;
    uint16_t h;
    Rect want;
  };
  // Width 200 with a wanted 72 gives x = (200 − 72) / 2 = 64. On 80 × 24, a wanted height of 44 is
  // clamped to 24 − 2 = 22 at (1, 1). For 81 − 64 = 17, halving rounds down to 8. A 2 × 2 area
  // leaves no room inside its margin, giving an empty rect at (x + 1, y + 1).
  for (const auto& c : std::vector<Case>{
           {{0, 0, 200, 50}, 72, 18, {64, 16, 72, 18}},
           {{0, 0, 80, 24}, 78, 44, {1, 1, 78, 22}},
           {{0, 0, 60, 15}, 72, 12, {1, 1, 58, 12}},
           {{0, 0, 81, 25}, 64, 14, {8, 5, 64, 14}},
           {{5, 3, 2, 2}, 64, 14, {6, 4, 0, 0}},
           {{0, 0, 1, 0}, 64, 14, {0, 0, 0, 0}},
       }) {
    EXPECT_EQ(centered_clamped(c.area, c.w, c.h), c.want);
  }
}

}  // namespace
}  // namespace qel::drox::widgets
