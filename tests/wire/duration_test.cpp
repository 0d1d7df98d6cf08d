// Durations as records hold them: nanoseconds normalised, arithmetic and conversions saturating.
#include "wire/src/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(Duration, NormalisesNanosAndSaturatesArithmetic) {
  // Nanoseconds beyond a second carry into seconds: 1 s + 2,500,000,000 ns becomes 3 s +
  // 500,000,000 ns.
  EXPECT_EQ(Duration(1, 2'500'000'000u), Duration(3, 500'000'000));
  // When that carry would overflow the seconds, the value clamps to Duration::max() instead of
  // wrapping.
  EXPECT_EQ(Duration(kU64Max, 1'000'000'000u), Duration::max());
  EXPECT_EQ(Duration::from_millis(1500), Duration(1, 500'000'000));
  // 0.6 s × 3 gives 1,800,000,000 ns, which carries to 1 s + 800,000,000 ns.
  EXPECT_EQ(Duration(0, 600'000'000).saturating_mul(3), Duration(1, 800'000'000));
  EXPECT_EQ(Duration(0, 999'999'999).saturating_mul(kU64Max), Duration(18'446'744'055'262'807'541ull, 290'448'385));
  EXPECT_EQ(Duration(kU64Max / 2 + 1, 0).saturating_mul(2), Duration::max());
  EXPECT_EQ(Duration(kU64Max, 0).saturating_mul(1), Duration(kU64Max, 0));
  EXPECT_EQ(Duration(kU64Max, 500'000'000).saturating_mul(2), Duration::max());
  // Multiplying even the maximum by zero gives zero, not a saturated value.
  EXPECT_EQ(Duration::max().saturating_mul(0), Duration::zero());
  EXPECT_EQ(Duration(kU64Max, 600'000'000).saturating_add(Duration(0, 400'000'000)), Duration::max());
  EXPECT_EQ(Duration(1, 600'000'000).saturating_add(Duration(0, 400'000'000)), Duration(2, 0));
  EXPECT_LT(Duration(1, 999'999'999), Duration(2, 0));
  EXPECT_LT(Duration(2, 0), Duration(2, 1));
}

TEST(Duration, ConversionsSaturateAtTheirOwnLimits) {
  EXPECT_EQ(Duration(90, 0).as_nanos_saturating(), 90'000'000'000ull);
  // 18,446,744,073 s + 709,551,615 ns is exactly 2^64 − 1 ns. One more nanosecond, or any larger
  // duration, clamps to that value.
  EXPECT_EQ(Duration(18'446'744'073, 709'551'615).as_nanos_saturating(), kU64Max);
  EXPECT_EQ(Duration(18'446'744'073, 709'551'616).as_nanos_saturating(), kU64Max);
  EXPECT_EQ(Duration(18'446'744'074, 0).as_nanos_saturating(), kU64Max);
  // Microseconds truncate: 3 s + 1,500 ns is 3,000,001 µs, and the leftover 500 ns are dropped.
  EXPECT_EQ(Duration(3, 1'500).as_micros_saturating(), 3'000'001ull);
  EXPECT_EQ(Duration::from_millis(250).to_nanos(), std::chrono::milliseconds(250));
  EXPECT_EQ(Duration::max().to_nanos(), Nanos::max());
  // Ten billion seconds is more nanoseconds than Nanos can hold, so the chrono conversion clamps
  // to Nanos::max().
  EXPECT_EQ(Duration::from_secs(10'000'000'000ull).to_nanos(), Nanos::max());
  EXPECT_EQ(Duration::from_millis(100).text(), "100ms");
  EXPECT_EQ(Duration(1, 500'000'000).text(), "1.5s");
}

}  // namespace
}  // namespace qel::wire
