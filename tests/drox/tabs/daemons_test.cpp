// The DAEMONS tab read back from the cell buffer: the empty state, the columns and their colours,
// the scroll window and its title markers, a cursor beyond the last row, and the cell texts.

#include "drox/src/tabs/daemons.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_in_row;

// Defaults to status 2, which reads "Running". since_ms of 65'000 renders as "1m 05s", and every
// daemon is hosted on 0x2a.
grivix::DaemonView daemon_named(std::string name, uint8_t status = 2, std::optional<grivix::DaemonHealth> health = {}) {
  grivix::DaemonView v;
  v.name = std::move(name);
  v.status = status;
  v.health = std::move(health);
  v.host = 0x2a;
  v.since_ms = 65'000;
  return v;
}

// The map key is the pair (name, id), so equal names with different ids are separate entries.
void add(DaemonMap& map, uint64_t id, grivix::DaemonView v) { map.emplace(grivix::DaemonKey{v.name, id}, v); }

// Renders the tab into a 120×12 buffer unless a size is given.
widgets::Buffer draw(const DaemonMap& map, uint64_t cursor, uint16_t w = 120, uint16_t h = 12) {
  widgets::Buffer buf(widgets::Rect{0, 0, w, h});
  render_daemons_tab(buf, buf.area(), map, cursor);
  return buf;
}

// Every row is scanned, because the empty state must replace the table entirely, including its
// LINEAGE header.
TEST(DaemonsTab, EmptyMapShowsTheEmptyStateAndNoTable) {
  const widgets::Buffer buf = draw({}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "DAEMONS    0 registered"));
  bool headline = false;
  for (uint16_t y = 0; y < buf.area().height; ++y) {
    headline = headline || find_in_row(buf, y, "no daemons registered yet").has_value();
    EXPECT_FALSE(find_in_row(buf, y, "LINEAGE")) << y;
  }
  EXPECT_TRUE(headline);
}

TEST(DaemonsTab, ColumnsTextsAndColours) {
  DaemonMap map;
  // A name ending in "#replica" is split: "cam" goes to the name column and "REP  m[0]" to the
  // lineage column.
  add(map, 0x2a, daemon_named("cam#replica", 2, grivix::DaemonHealth{grivix::DaemonHealth::Healthy{}}));
  const widgets::Buffer buf = draw(map, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "DAEMONS    1 live · 1 groups    1/1"));
  const auto header = find_in_row(buf, 1, "DAEMON");
  ASSERT_TRUE(header);
  EXPECT_EQ(buf.at(*header, 1).fg, palette::kDim);
  // Columns 2, 10, 12, 14, 18, 9, 10, 6, 9 with two blanks between them, from x = 1.
  EXPECT_EQ(buf.at(1, 2).symbol(), "▶");
  // The id column is 10 wide, so "0x2a" is padded with six blanks.
  EXPECT_EQ(qel::test::cells_text(buf, 5, 2, 10), "0x2a      ");
  EXPECT_EQ(buf.at(5, 2).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(5, 2).bold);
  EXPECT_EQ(qel::test::cells_text(buf, 17, 2, 3), "cam");
  EXPECT_EQ(buf.at(17, 2).fg, palette::kInfo);
  EXPECT_EQ(qel::test::cells_text(buf, 31, 2, 9), "REP  m[0]");
  EXPECT_EQ(buf.at(31, 2).fg, palette::kTitle);
  EXPECT_EQ(qel::test::cells_text(buf, 47, 2, 4), "0x2a");
  EXPECT_EQ(qel::test::cells_text(buf, 67, 2, 7), "Running");
  EXPECT_EQ(buf.at(67, 2).fg, palette::kAccent);
  EXPECT_EQ(qel::test::cells_text(buf, 78, 2, 7), "Healthy");
  EXPECT_EQ(buf.at(78, 2).fg, palette::kAccent);
  EXPECT_EQ(qel::test::cells_text(buf, 90, 2, 1), "—");
  EXPECT_EQ(qel::test::cells_text(buf, 98, 2, 6), "1m 05s");
  EXPECT_EQ(buf.at(98, 2).fg, palette::kMuted);
}

// Status bytes 0–3 map to words and colours. A missing health falls back to the caller's word and
// colour, Unreachable reads "Unhealthy", and 0.999 rounds to "1.00".
TEST(DaemonsTab, StateAndHealthWords) {
  struct Case {
    uint8_t status;
    std::string_view word;
    widgets::Color color;
  };
  for (const Case& c : {Case{0, "Stopped", palette::kMuted}, Case{1, "Starting", palette::kWarn},
                        Case{2, "Running", palette::kAccent}, Case{3, "Stopping", palette::kWarn}}) {
    EXPECT_EQ(daemon_state_word(c.status), c.word);
    EXPECT_EQ(daemon_state_color(c.status), c.color);
  }
  using H = grivix::DaemonHealth;
  EXPECT_EQ(daemon_health_word(std::nullopt, "—"), "—");
  EXPECT_EQ(daemon_health_color(std::nullopt, palette::kDim), palette::kDim);
  EXPECT_EQ(daemon_health_word(H{H::Degraded{"disk"}}, "—"), "Degraded");
  EXPECT_EQ(daemon_health_color(H{H::Degraded{"disk"}}, palette::kDim), palette::kWarn);
  EXPECT_EQ(daemon_health_word(H{H::Unreachable{}}, "—"), "Unhealthy");
  EXPECT_EQ(daemon_health_color(H{H::Unreachable{}}, palette::kDim), palette::kAlert);
  EXPECT_EQ(format_saturation(0.999f), "1.00");
  EXPECT_EQ(format_saturation(0.5f), "0.50");
  EXPECT_EQ(format_saturation(std::nullopt), "—");
}

TEST(DaemonsTab, WindowOfEightRowsWithBothMarkers) {
  DaemonMap map;
  for (uint64_t id = 1; id <= 30; ++id) add(map, id, daemon_named("solo"));
  // With 30 rows, only 8 are shown once both title markers are up. Cursor 15 (shown as 16/30) puts
  // rows 11–18 in view, leaving 11 hidden above and 30 − 19 = 11 below.
  const widgets::Buffer buf = draw(map, 15, 120, 13);  // h = 10
  EXPECT_TRUE(find_in_row(buf, 0, "30 live · 1 groups    16/30    ▲ 11 more    ▼ 11 more"));
  int shown = 0;
  // Counts the cells at x = 5 that begin with "0"; rows without a daemon id do not.
  for (uint16_t y = 2; y < 12; ++y) shown += buf.at(5, y).symbol() == "0" ? 1 : 0;
  EXPECT_EQ(shown, 8);
  EXPECT_EQ(qel::test::cells_text(buf, 5, 2, 4), "0xc ");  // row 11 is the first shown
  // Row 15 is the fifth shown after row 11, so it lands at y = 2 + 4 = 6.
  EXPECT_EQ(buf.at(1, 6).symbol(), "▶");                    // row 15
  EXPECT_EQ(qel::test::cells_text(buf, 31, 2, 4), "SOLO");
  EXPECT_EQ(buf.at(31, 2).fg, palette::kMuted);
}

TEST(DaemonsTab, CursorBeyondTheLastRowMarksNothing) {
  DaemonMap map;
  for (uint64_t id = 1; id <= 3; ++id) add(map, id, daemon_named("x"));
  // A cursor of 9 over three rows still titles itself 3/3, yet no row gets the marker.
  const widgets::Buffer buf = draw(map, 9);
  EXPECT_TRUE(find_in_row(buf, 0, "3/3"));
  for (uint16_t y = 2; y < 5; ++y) EXPECT_EQ(buf.at(1, y).symbol(), " ") << y;
}

TEST(DaemonsTab, ShortBodyDrawsHeaderOnly) {
  DaemonMap map;
  for (uint64_t id = 1; id <= 5; ++id) add(map, id, daemon_named("x"));
  // Height 3 leaves no room for the window markers, though rows are hidden.
  const widgets::Buffer buf = draw(map, 2, 120, 3);
  EXPECT_TRUE(find_in_row(buf, 0, "3/5"));
  EXPECT_FALSE(find_in_row(buf, 0, "more"));
  EXPECT_TRUE(find_in_row(buf, 1, "DAEMON"));
}

TEST(DaemonsTab, LongIdsAreCutToTheColumn) {
  DaemonMap map;
  add(map, 0xfedcba9876543210, daemon_named("x"));
  const widgets::Buffer buf = draw(map, 0);
  // The id is cut to ten characters, so the 12 cells checked include the two separating blanks.
  EXPECT_EQ(qel::test::cells_text(buf, 5, 2, 12), "0xfedcba98  ");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
