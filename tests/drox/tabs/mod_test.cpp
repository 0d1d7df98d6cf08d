// The shared formatters and node labels.

#include "drox/src/tabs/mod.hpp"
#include "drox/src/widgets/palette.hpp"

#include <gtest/gtest.h>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

// Units step at powers of 1024, and values keep one decimal. 1023 stays in bytes, while 1048575,
// one below 1048576, prints "1024.0KB". UINT64_MAX has no unit above TB, so it stays in TB as
// "16777216.0TB".
TEST(Formatters, BytesAtEachThreshold) {
  struct Case {
    uint64_t n;
    const char* tight;
    const char* spaced;
  };
  for (const Case& c : {Case{0, "0B", "0 B"}, Case{1023, "1023B", "1023 B"}, Case{1024, "1.0KB", "1.0 KB"},
                        Case{1048575, "1024.0KB", "1024.0 KB"}, Case{1048576, "1.0MB", "1.0 MB"},
                        Case{1073741824, "1.0GB", "1.0 GB"}, Case{1099511627776, "1.0TB", "1.0 TB"},
                        Case{UINT64_MAX, "16777216.0TB", "16777216.0 TB"}}) {
    EXPECT_EQ(format_bytes(c.n), c.tight) << c.n;
    EXPECT_EQ(format_bytes_spaced(c.n), c.spaced) << c.n;
  }
}

// Durations truncate and never round up: 59999 ms is "59s" and 3599999 ms is "59m 59s". From one
// hour up, only hours and minutes show, so 25 h 1 min 1 s prints "25h 01m".
TEST(Formatters, DurationsTruncate) {
  struct Case {
    uint64_t ms;
    const char* text;
  };
  for (const Case& c : {Case{0, "0s"}, Case{59'999, "59s"}, Case{60'000, "1m 00s"}, Case{3'599'999, "59m 59s"},
                        Case{3'600'000, "1h 00m"}, Case{(25 * 3600 + 61) * 1000ull, "25h 01m"}}) {
    EXPECT_EQ(format_duration(c.ms), c.text) << c.ms;
  }
}

TEST(Formatters, HexIds) {
  // short_hex_id always shows exactly six hex digits. It pads 1 with zeros and keeps only the top
  // six digits of a 64-bit id. hex_id prints lowercase with no padding.
  EXPECT_EQ(short_hex_id(1), "0x000000");
  EXPECT_EQ(short_hex_id(0xa96f00'0000000001ull), "0xa96f00");
  EXPECT_EQ(hex_id(0xA96F), "0xa96f");
}

// The lookup works on the exact text. A leading zero, upper case or a trailing blank each find no
// name.
TEST(FixtureNames, OnlyTheExactLowercaseTextMatches) {
  EXPECT_EQ(fixture_node_name("0xa96f"), "main-stage");
  EXPECT_EQ(fixture_node_name("0x1"), "local");
  EXPECT_EQ(fixture_node_name("0xfc2"), "camera-system");
  EXPECT_EQ(fixture_node_name("0x0001"), std::nullopt);
  EXPECT_EQ(fixture_node_name("0XA96F"), std::nullopt);
  EXPECT_EQ(fixture_node_name("0xa96f "), std::nullopt);
}

TEST(NodeLabel, FixtureThenRegionOrHostThenFirstTag) {
  using Tags = std::set<std::string>;
  struct Case {
    const char* id;
    Tags tags;
    std::optional<std::string> label;
  };
  // The cases fix the order of choice. A fixture name wins over any tag. A host tag wins over a
  // region tag. An empty value after "host:" or "region:" gives "" and does not fall through. A
  // plain tag comes next, taken first in set order. No tags gives nullopt.
  for (const Case& c : {Case{"0x77", {"host:alpha", "region:eu-west"}, "alpha"},
                        Case{"0x77", {"region:"}, ""},
                        Case{"0x77", {"host:"}, ""},
                        Case{"0x77", {"gpu", "zone"}, "gpu"},
                        Case{"0x77", {"gpu", "region:us"}, "us"},
                        Case{"0x77", {}, std::nullopt},
                        Case{"0xa96f", {"host:alpha"}, "main-stage"},
                        Case{"0xa96f", {}, "main-stage"}}) {
    EXPECT_EQ(node_label(c.id, c.tags), c.label) << c.id;
  }
}

TEST(IdSpans, AFixtureIdGetsItsNameInThreeSpans) {
  const widgets::Style bold{.bold = true};
  // A fixture id yields three spans: the id in the caller's style, a dim dot, and the muted name.
  // Any other id, like 0x2, yields the id alone.
  const auto spans = id_spans("0x1", bold);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].text, "0x1");
  EXPECT_EQ(spans[0].style, bold);
  EXPECT_EQ(spans[1].text, ".");
  EXPECT_EQ(spans[1].style, widgets::palette::dim);
  EXPECT_EQ(spans[2].text, "local");
  EXPECT_EQ(spans[2].style, widgets::palette::muted);
  EXPECT_EQ(id_spans("0x2", bold).size(), 1u);
}

TEST(GaugeBar, FilledCellsThenDots) {
  const auto c = widgets::palette::kAccent;
  // The filled count truncates: 55 % of 10 cells is 5.5, which gives 5. Values above 100 fill
  // every cell, and a zero width yields empty text.
  EXPECT_EQ(gauge_bar(0, 4, c).text, "····");
  EXPECT_EQ(gauge_bar(55, 10, c).text, "━━━━━·····");
  EXPECT_EQ(gauge_bar(100, 3, c).text, "━━━");
  EXPECT_EQ(gauge_bar(250, 3, c).text, "━━━");
  EXPECT_EQ(gauge_bar(50, 0, c).text, "");
  EXPECT_EQ(gauge_bar(50, 4, c).style.fg, c);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
