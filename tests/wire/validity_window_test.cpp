// The validity window every signed window is checked against: widened by the skew on both sides,
// the start included and the end not, both bounds saturating.
#include "wire/src/validity_window.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ValidityWindow, StartIsIncludedEndIsNotBothWidenedBySkewAndSaturating) {
  struct Case {
    uint64_t now, not_before, not_after, skew;
    WindowPosition want;
  };
  const Case cases[] = {
      {939, 1000, 2000, 60, WindowPosition::Before},
      {940, 1000, 2000, 60, WindowPosition::Inside},  // not_before - skew is valid
      {2059, 1000, 2000, 60, WindowPosition::Inside},
      {2060, 1000, 2000, 60, WindowPosition::After},  // not_after + skew is not
      {999, 1000, 2000, 0, WindowPosition::Before},
      {1000, 1000, 2000, 0, WindowPosition::Inside},
      {2000, 1000, 2000, 0, WindowPosition::After},
      {0, 30, 100, 60, WindowPosition::Inside},  // the start stops at 0
      {kMax - 1, kMax - 100, kMax - 10, 60, WindowPosition::Inside},
      {kMax, kMax - 100, kMax - 10, 60, WindowPosition::After},  // the end stops at the largest value
      {61, 0, 1, 60, WindowPosition::After},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_position(c.now, c.not_before, c.not_after, c.skew), c.want)
        << c.now << " in [" << c.not_before << ", " << c.not_after << ") skew " << c.skew;
    EXPECT_EQ(within_window(c.now, c.not_before, c.not_after, c.skew), c.want == WindowPosition::Inside);
  }
}

}  // namespace
}  // namespace qel::wire
