// The operator's duration texts: what they parse to, every refusal's text, and the texts of
// durations in whole seconds.

#include "drox/src/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

TEST(ParseDuration, TheOperatorsTexts) {
  // Adding a unit to an overflowing total fails, while a single product past u64 clamps:
  // 5124095576030432 × 3600 is 18446744073709555200, above the maximum 18446744073709551615, so
  // that case expects kMax.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    std::variant<uint64_t, std::string> result;
  };
  const std::string order = "must come after a larger unit (use h then m then s)";
  // Units may be upper or lower case, a bare number is seconds (1h10 is 3600 + 10 = 3610), and
  // whitespace is trimmed at the ends, including non-breaking and ideographic spaces, but refused
  // inside.
  for (const Case& c : {
           Case{"5", 5u}, Case{"5s", 5u}, Case{"5S", 5u}, Case{" \t5\u00a0\u3000", 5u}, Case{"90m", 5400u},
           Case{"1h30m10s", 5410u}, Case{"1h10", 3610u}, Case{"1h1m1", 3661u}, Case{"01m", 60u}, Case{"0h0m0s", 0u},
           Case{"1H2M3S", 3723u}, Case{"18446744073709551615", kMax}, Case{"5124095576030432h", kMax},
           Case{"1h 30m", std::string("expected digit before ' '")},
           Case{"1 h", std::string("unknown unit ' '; use s / m / h")},
           Case{"1.5h", std::string("unknown unit '.'; use s / m / h")},
           Case{"-5", std::string("expected digit before '-'")},
           Case{"h", std::string("expected digit before 'h'")},
           Case{"1é", std::string("unknown unit 'é'; use s / m / h")},
           Case{"1m1h", "unit 'h' " + order}, Case{"1m1m", "unit 'm' " + order}, Case{"1m1H", "unit 'H' " + order},
           Case{"1s5", std::string("trailing seconds value duplicates an earlier 's'")},
           Case{"1h1m1s1", std::string("trailing seconds value duplicates an earlier 's'")},
           Case{"18446744073709551616", std::string("value overflows u64 seconds")},
           Case{"99999999999999999999999h", std::string("value overflows u64 seconds")},
           Case{"5124095576030432h1m", std::string("duration overflows")},
           Case{"18446744073709551615s1", std::string("trailing seconds value duplicates an earlier 's'")},
           Case{"1m18446744073709551615", std::string("duration overflows")},
           Case{"", std::string("empty input")}, Case{"   \u2003", std::string("empty input")},
       }) {
    const auto parsed = parse_duration(c.text);
    if (const auto* secs = std::get_if<uint64_t>(&c.result)) {
      // A failed parse prints its error text so the case can be read from the test log.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, wire::Duration::from_secs(*secs)) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), std::get<std::string>(c.result)) << c.text;
    }
  }
  // The same text that the cases expect for a number too large for u64.
  EXPECT_EQ(overflow_message(), "value overflows u64 seconds");
}

TEST(ParseDuration, DurationTexts) {
  // Seconds always show, minutes from 60 s and hours from 3600 s, with lower units kept even at
  // zero: 5400 is 1 h, 30 m and 0 s.
  EXPECT_EQ(duration_text(0), "0s");
  EXPECT_EQ(duration_text(59), "59s");
  EXPECT_EQ(duration_text(60), "1m 0s");
  EXPECT_EQ(duration_text(1800), "30m 0s");
  EXPECT_EQ(duration_text(3599), "59m 59s");
  EXPECT_EQ(duration_text(5400), "1h 30m 0s");
  EXPECT_EQ(duration_text(86400), "24h 0m 0s");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
