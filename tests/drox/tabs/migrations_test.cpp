// The MIGRATIONS tab read back from the cell buffer: the empty state, one row with its marker, the
// scroll window, the ROLE rule, absent size and progress, phases past Cutover and retry colours.

#include "drox/src/tabs/migrations.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_in_row;

// kLocal is the node id handed to the renderer and to migration_role as local. The default source
// 0x20 and target 0x30 both differ from it, so a row from migration() with defaults renders as
// "observer".
constexpr uint64_t kLocal = 0x10;

// Builds a row with fixed figures that OneRowWithEveryColumn reads back: size 2048 prints "2.0KB",
// phase 3 "Replay", progress "40%", phase age 5000 ms "5s" and elapsed 125000 ms "2m 05s". Retries
// is left unset.
grivix::MigrationRow migration(uint64_t daemon, uint64_t source = 0x20, uint64_t target = 0x30) {
  grivix::MigrationRow m;
  m.daemon_origin = daemon;
  m.source_node = source;
  m.target_node = target;
  m.size = 2048;
  m.phase = 3;
  m.progress = 40;
  m.phase_age_ms = 5'000;
  m.elapsed_ms = 125'000;
  return m;
}

widgets::Buffer draw(const std::vector<grivix::MigrationRow>& rows, uint64_t cursor, uint16_t h = 10) {
  widgets::Buffer buf(widgets::Rect{0, 0, 140, h});
  render_migrations_tab(buf, buf.area(), rows, cursor, kLocal);
  return buf;
}

TEST(MigrationsTab, EmptyListShowsTheEmptyState) {
  const widgets::Buffer buf = draw({}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "MIGRATIONS    0 in flight"));
  bool headline = false;
  // The empty-state message has no fixed line, so all 10 lines are searched for it.
  for (uint16_t y = 0; y < 10; ++y) headline = headline || find_in_row(buf, y, "no daemon migrations in flight");
  EXPECT_TRUE(headline);
}

TEST(MigrationsTab, OneRowWithEveryColumn) {
  const widgets::Buffer buf = draw({migration(0x2a)}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "MIGRATIONS    1 in flight    1/1"));
  // A single row fits the window, so the title has no "more" marker.
  EXPECT_FALSE(find_in_row(buf, 0, "more"));
  EXPECT_TRUE(find_in_row(buf, 1, "DAEMON"));
  // Columns 2, 18, 10, 10, 8, 8, 10, 5, 5, 10, rest; two blanks apart, from x = 1.
  EXPECT_EQ(buf.at(1, 2).symbol(), "▶");
  // The daemon id starts at 5: the 2-wide marker column from x = 1 plus two blanks. Each later
  // start adds the column's width and 2: 5 + 18 + 2 = 25, then 37, 49, 59, 69, 81, 88, 95 and 107.
  EXPECT_EQ(cells_text(buf, 5, 2, 14), "daemon.0x2a   ");
  EXPECT_EQ(buf.at(5, 2).fg, palette::kTitle);
  EXPECT_EQ(cells_text(buf, 25, 2, 4), "0x20");
  EXPECT_EQ(buf.at(25, 2).fg, palette::kInfo);
  EXPECT_EQ(cells_text(buf, 37, 2, 4), "0x30");
  EXPECT_EQ(cells_text(buf, 49, 2, 8), "observer");
  EXPECT_EQ(buf.at(49, 2).fg, palette::kMuted);
  EXPECT_EQ(cells_text(buf, 59, 2, 6), "2.0KB ");
  EXPECT_EQ(cells_text(buf, 69, 2, 6), "Replay");
  EXPECT_EQ(buf.at(69, 2).fg, palette::kInfo);
  EXPECT_EQ(cells_text(buf, 81, 2, 3), "40%");
  // migration() never sets retries, so the retry cell reads "0" and takes the muted colour that
  // retry_color(0) returns.
  EXPECT_EQ(cells_text(buf, 88, 2, 1), "0");
  EXPECT_EQ(buf.at(88, 2).fg, palette::kMuted);
  EXPECT_EQ(cells_text(buf, 95, 2, 2), "5s");
  // 125000 ms is 125 s, which is 2 minutes and 5 seconds. The seconds are zero-padded to two
  // digits.
  EXPECT_EQ(cells_text(buf, 107, 2, 6), "2m 05s");
  EXPECT_EQ(buf.at(107, 2).fg, palette::kMuted);
}

TEST(MigrationsTab, WindowOfEightWithMarkersInTheTitle) {
  std::vector<grivix::MigrationRow> rows;
  for (uint64_t i = 0; i < 30; ++i) rows.push_back(migration(i));
  const widgets::Buffer buf = draw(rows, 15, 13);
  EXPECT_TRUE(find_in_row(buf, 0, "30 in flight    16/30    ▲ 11 more    ▼ 11 more"));
  EXPECT_EQ(cells_text(buf, 5, 2, 11), "daemon.0xb ");
  EXPECT_EQ(cells_text(buf, 5, 9, 11), "daemon.0x12");
  EXPECT_EQ(cells_text(buf, 5, 10, 6), "      ");
  EXPECT_EQ(buf.at(1, 6).symbol(), "▶");
}

TEST(MigrationsTab, TheRoleRule) {
  struct Case {
    uint64_t source, target;
    std::string_view word;
    widgets::Color color;
  };
  // When both ends are local the word is "target", so the target check decides before the source
  // check. "observer" comes only when neither end is local.
  for (const Case& c : {Case{kLocal, 0x30, "source", palette::kInfo}, Case{kLocal, kLocal, "target", palette::kAccent},
                        Case{0x20, kLocal, "target", palette::kAccent}, Case{0x20, 0x30, "observer", palette::kMuted}}) {
    const MigrationLook look = migration_role(migration(1, c.source, c.target), kLocal);
    EXPECT_EQ(look.word, c.word);
    EXPECT_EQ(look.color, c.color);
  }
}

TEST(MigrationsTab, PhasesRetriesAndAbsentFigures) {
  // Phases 5 and 7 both read "Complete" in the accent colour, so a phase number past the named
  // ones still gets a word and colour.
  EXPECT_EQ(migration_phase(0).word, "Snapshot");
  EXPECT_EQ(migration_phase(4).color, palette::kWarn);
  EXPECT_EQ(migration_phase(5).word, "Complete");
  EXPECT_EQ(migration_phase(7).word, "Complete");
  EXPECT_EQ(migration_phase(7).color, palette::kAccent);
  // Retry colours step from muted at 0, to warn at 2, to alert at 3.
  EXPECT_EQ(retry_color(0), palette::kMuted);
  EXPECT_EQ(retry_color(2), palette::kWarn);
  EXPECT_EQ(retry_color(3), palette::kAlert);
  grivix::MigrationRow bare = migration(1);
  // size and progress are optional fields. Once they are reset, each of their cells draws a single
  // dash instead of a figure.
  bare.size.reset();
  bare.progress.reset();
  bare.retries = 3;
  const widgets::Buffer buf = draw({bare}, 5);
  EXPECT_EQ(cells_text(buf, 59, 2, 1), "—");
  EXPECT_EQ(cells_text(buf, 81, 2, 1), "—");
  EXPECT_EQ(buf.at(88, 2).fg, palette::kAlert);
  EXPECT_EQ(buf.at(1, 2).symbol(), " ");  // the cursor is past the last row
  // The title clamps the position to the row count even though no row carries the marker.
  EXPECT_TRUE(find_in_row(buf, 0, "1/1"));
}

TEST(MigrationsTab, ShortBodyHasNoRowsAndNoMarkers) {
  // Five copies of one row in 3 lines leave room only for the title and header. No row draws, so
  // no marker appears either.
  std::vector<grivix::MigrationRow> rows(5, migration(1));
  const widgets::Buffer buf = draw(rows, 0, 3);
  EXPECT_FALSE(find_in_row(buf, 0, "more"));
  EXPECT_TRUE(find_in_row(buf, 1, "DAEMON"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
