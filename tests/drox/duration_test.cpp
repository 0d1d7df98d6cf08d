// The operator's duration parser and the duration text, over the table of typed texts.

#include "drox/src/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

// A table-driven test: each case expects either a seconds count or the exact error text.
TEST(ParseDuration, TypedTextsAndWhatTheyGive) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    std::variant<uint64_t, std::string> expect;
  };
  // The cases show these rules. Units are case-insensitive. A trailing bare number counts as
  // seconds. Outer whitespace, including no-break and ideographic spaces, is trimmed, but inner
  // spaces are rejected. Units must strictly descend from h to m to s. A plain number past u64
  // reports a different message from a sum that overflows.
  const Case cases[] = {
      {"5", uint64_t{5}},
      {"5s", uint64_t{5}},
      {"5S", uint64_t{5}},
      {" \t5\u00a0\u3000", uint64_t{5}},
      {"90m", uint64_t{5400}},
      {"1h30m10s", uint64_t{5410}},
      {"1H30M10S", uint64_t{5410}},
      {"1h10", uint64_t{3610}},
      {"1h1m1", uint64_t{3661}},
      {"01m", uint64_t{60}},
      {"0h0m0s", uint64_t{0}},
      {"1h 30m", std::string("expected digit before ' '")},
      {"1 h", std::string("unknown unit ' '; use s / m / h")},
      {"1.5h", std::string("unknown unit '.'; use s / m / h")},
      {"5µ", std::string("unknown unit 'µ'; use s / m / h")},
      {"-5", std::string("expected digit before '-'")},
      {"1m1h", std::string("unit 'h' must come after a larger unit (use h then m then s)")},
      {"1m1m", std::string("unit 'm' must come after a larger unit (use h then m then s)")},
      {"1m1H", std::string("unit 'H' must come after a larger unit (use h then m then s)")},
      {"1s5", std::string("trailing seconds value duplicates an earlier 's'")},
      {"1h1m1s1", std::string("trailing seconds value duplicates an earlier 's'")},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::string("value overflows u64 seconds")},
      {"5124095576030432h", kMax},
      {"5124095576030432h1m", std::string("duration overflows")},
      {"5124095576030432h1", std::string("duration overflows")},
      {"", std::string("empty input")},
      {"   ", std::string("empty input")},
  };
  for (const Case& c : cases) {
    const auto got = parse_duration(c.text);
    if (const auto* secs = std::get_if<uint64_t>(&c.expect)) {
      // ASSERT stops the loop at the first case that fails, and the streamed text names that case.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->secs(), *secs) << c.text;
      // Every accepted duration is whole seconds, so the sub-second part is zero.
      EXPECT_EQ(got->subsec_nanos(), 0u);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expect)) << c.text;
    }
  }
  // This message is the same text as the error for the 20-digit overflow case.
  EXPECT_EQ(overflow_message(), "value overflows u64 seconds");
}

// Leading zero units are dropped, but once a larger unit appears every smaller one is kept, so 60
// gives "1m 0s". Hours never roll into days, so 86400 gives "24h 0m 0s".
TEST(DurationText, SecondsMinutesHours) {
  EXPECT_EQ(duration_text(0), "0s");
  EXPECT_EQ(duration_text(59), "59s");
  EXPECT_EQ(duration_text(60), "1m 0s");
  EXPECT_EQ(duration_text(3599), "59m 59s");
  EXPECT_EQ(duration_text(3600), "1h 0m 0s");
  EXPECT_EQ(duration_text(5400), "1h 30m 0s");
  EXPECT_EQ(duration_text(86400), "24h 0m 0s");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
