// The scrolling lists' windowing rule.

#include "drox/src/widgets/scroll_window.hpp"

#include <gtest/gtest.h>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

TEST(ScrollWindow, TheCasesOfTheRule) {
  struct Case {
    uint64_t n, s, h;
    ScrollWindow want;
  };
  for (const Case& c : {
           Case{0, 0, 5, {0, 0}},
           Case{3, 2, 5, {0, 3}},
           Case{5, 4, 5, {0, 5}},
           Case{30, 15, 10, {11, 19}},  // rows 11 to 18, both markers
           Case{12, 0, 10, {0, 9}},     // only "below": 9 rows shown, 3 below
           Case{12, 11, 10, {3, 12}},   // only "above"
           Case{30, 15, 1, {15, 15}},   // no room: empty at the cursor
           Case{30, 15, 2, {15, 15}},
           Case{30, 0, 1, {0, 0}},
           Case{30, 29, 3, {28, 30}},  // only "above": the last two rows
       }) {
    EXPECT_EQ(scroll_window(c.n, c.s, c.h), c.want) << c.n << " " << c.s << " " << c.h;
  }
}

TEST(ScrollWindow, EveryWindowHoldsTheCursorOrIsEmptyAtItAndLeavesRoomForItsMarkers) {
  for (uint64_t n = 1; n <= 40; ++n) {
    for (uint64_t h = 1; h <= 12; ++h) {
      for (uint64_t s = 0; s < n; ++s) {
        const ScrollWindow w = scroll_window(n, s, h);
        ASSERT_LE(w.start, w.end);
        ASSERT_LE(w.end, n);
        if (w.start == w.end) {
          ASSERT_EQ(w.start, s);
          continue;
        }
        ASSERT_TRUE(w.start <= s && s < w.end) << n << " " << s << " " << h;
        const uint64_t markers = (w.start > 0) + (w.end < n);
        ASSERT_LE(w.end - w.start + markers, std::max<uint64_t>(h, 1 + markers)) << n << " " << s << " " << h;
      }
    }
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
