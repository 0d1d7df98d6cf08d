#pragma once
// The windowing rule of every scrolling list: which rows to draw around the cursor, giving up one
// row for each "more" marker (rows above, rows below) the window needs.

#include <cstdint>
#include <utility>

namespace qel::drox::widgets {

struct ScrollWindow {
  uint64_t start = 0;  // rows above: start
  uint64_t end = 0;    // rows below: n - end
  friend bool operator==(const ScrollWindow&, const ScrollWindow&) = default;
};

// `n` rows, the cursor `s` already clamped to n - 1, `h` >= 1 visible rows (an area with no
// visible row draws nothing and does not ask). When the markers leave no room the window is empty
// at the cursor: (s, s).
ScrollWindow scroll_window(uint64_t n, uint64_t s, uint64_t h);

}  // namespace qel::drox::widgets
