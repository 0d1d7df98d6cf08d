/*
 * Finds the window by trial. place centres the cursor in w rows and pulls the window back from the
 * end of the list. The rows its markers need are then taken off and the window is placed again, up
 * to twice, until the set of markers stops changing.
 */
#include "drox/src/widgets/scroll_window.hpp"

#include <algorithm>

namespace qel::drox::widgets {
namespace {

struct Trial {
  ScrollWindow window;
  bool above = false;
  bool below = false;
  uint64_t markers() const { return uint64_t{above} + uint64_t{below}; }
};

// With n=10, s=9, w=4: start0=7, end=10, start=6, so the window is [6,10) with only the "above"
// marker.
Trial place(uint64_t n, uint64_t s, uint64_t w) {
  const uint64_t start0 = s > w / 2 ? s - w / 2 : 0;
  const uint64_t end = std::min(n, start0 + w);
  const uint64_t start = end > w ? end - w : 0;
  return Trial{{start, end}, start > 0, end < n};
}

}  // namespace

ScrollWindow scroll_window(uint64_t n, uint64_t s, uint64_t h) {
  if (n == 0) return {0, 0};
  if (n <= h) return {0, n};
  Trial trial = place(n, s, h);
  if (trial.markers() == 0) return trial.window;
  for (int again = 0; again < 2; ++again) {
    const uint64_t m = trial.markers();
    // When the markers would take every row, nothing is left to show.
    if (h <= m) return {s, s};
    const Trial next = place(n, s, h - m);
    const bool same = next.above == trial.above && next.below == trial.below;
    trial = next;
    if (same) return trial.window;
  }
  // If the markers still change after two passes, the last set is used, keeping at least one row.
  const uint64_t m = trial.markers();
  return place(n, s, h > m ? h - m : 1).window;
}

}  // namespace qel::drox::widgets
