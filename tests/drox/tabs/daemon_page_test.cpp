// The daemon page read back from the cell buffer: the GROUP rows and section (sizes, window and
// markers, the cursor past the end), the MIGRATION panel (which migration, the role, the progress
// bar's width), the identity card and the log tail.

#include "drox/src/app.hpp"
#include "drox/src/tabs/daemon_page.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_anywhere;
using qel::test::find_in_row;

// kLocal is the viewing node passed to every render, and kHost hosts every added daemon. Keeping
// the two distinct lets the migration role and the host row differ from the local node.
constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kHost = 0x20;

// Adds a Running daemon whose since_ms of 90'000 shows as "age 1m 30s" on the card. v.name is
// assigned from name before name is moved into the key.
void add(grivix::GrivixStateSnapshot& s, uint64_t id, std::string name) {
  grivix::DaemonView v;
  v.name = name;
  v.host = kHost;
  v.status = grivix::kDaemonRunning;
  v.since_ms = 90'000;
  s.daemons.emplace(grivix::DaemonKey{std::move(name), id}, v);
}

// Looks the daemon up by id alone. An unknown id yields a default DaemonPage.
DaemonPage page_of(const grivix::GrivixStateSnapshot& s, uint64_t id, uint64_t cursor = 0) {
  for (const auto& [key, v] : s.daemons) {
    if (key.id == id) return DaemonPage{v, id, cursor};
  }
  return DaemonPage{};
}


// Renders a 120×40 page with no log lines unless given, using kLocal as the local node.
widgets::Buffer draw(const grivix::GrivixStateSnapshot& s, const DaemonPage& page, std::span<const LogLine> logs = {},
                     uint16_t w = 120, uint16_t h = 40) {
  widgets::Buffer buf(widgets::Rect{0, 0, w, h});
  render_daemon_page_view(buf, buf.area(), page, s, logs, kLocal);
  return buf;
}

// A migration at 100 % progress, moving from kHost to node 0x30 unless the caller picks other
// nodes.
grivix::MigrationRow migration(uint64_t daemon, uint8_t phase, uint64_t source = kHost, uint64_t target = 0x30) {
  grivix::MigrationRow m;
  m.daemon_origin = daemon;
  m.source_node = source;
  m.target_node = target;
  m.phase = phase;
  m.progress = 100;
  return m;
}

// A solo daemon yields two group rows, its host NODE and itself, while daemon_page_row_count
// reports 1. The card and the first GROUP rows fill the layout from row 12 down, and the daemon's
// id 0x2a shifted right by 40 bits prints as 0x000000.
TEST(DaemonPage, StandaloneGroupIsTwoEntriesInAFourRowSection) {
  grivix::GrivixStateSnapshot s;
  add(s, 0x2a, "cam");
  const auto rows = daemon_group_rows(s, kHost, 0x2a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(daemon_page_row_count(s, kHost, 0x2a), 1u);
  const widgets::Buffer buf = draw(s, page_of(s, 0x2a));
  // The section starts under the 12-row top area and is 4 rows high; the log tail follows.
  EXPECT_TRUE(find_in_row(buf, 12, "GROUP    2 entries · [Enter] drill"));
  EXPECT_TRUE(find_in_row(buf, 13, "  ▶ NODE  0x20"));
  EXPECT_TRUE(find_in_row(buf, 14, "    DAEMON  0x000000  SOLO  (this daemon)"));
  EXPECT_TRUE(find_in_row(buf, 16, "LOG.TAIL  daemon 0x000000"));
  EXPECT_TRUE(find_in_row(buf, 17, "  no log lines for this daemon yet"));
  EXPECT_TRUE(find_anywhere(buf, "[Esc] back"));
  // The identity card.
  EXPECT_TRUE(find_in_row(buf, 0, "DAEMON    0x000000    · cam"));
  EXPECT_EQ(buf.at(0, 0).fg, palette::kAccent);
  EXPECT_TRUE(find_anywhere(buf, "  lifecycle  Running · age 1m 30s"));
  EXPECT_TRUE(find_anywhere(buf, "  health     —"));
  EXPECT_TRUE(find_anywhere(buf, "  restart    Idle"));
  EXPECT_FALSE(find_anywhere(buf, "MIGRATION "));
}

// Twenty replicas plus the host NODE make 21 entries. Cursor 99 is drawn on the last entry. The ▲
// marker counts the NODE and daemons 1–11 (12 rows) hidden above the nine shown, and the longer
// section pushes the log tail down to row 24.
TEST(DaemonPage, ReplicaOfTwentyScrollsWithMarkerRows) {
  grivix::GrivixStateSnapshot s;
  for (uint64_t id = 1; id <= 20; ++id) add(s, id << 40, "r#replica");
  const uint64_t me = uint64_t{20} << 40;
  const widgets::Buffer buf = draw(s, page_of(s, me, 99));
  EXPECT_TRUE(find_in_row(buf, 12, "GROUP    21 entries · [Enter] drill"));
  EXPECT_TRUE(find_in_row(buf, 13, "    ▲ 12 more"));
  // Rows 12..20: the daemons with ids 12 << 40 .. 20 << 40, the last one selected.
  EXPECT_TRUE(find_in_row(buf, 14, "    DAEMON  0x00000c"));
  // Ids print as id >> 40, so 20 << 40 reads 0x000014, and this last of twenty replicas carries
  // m[19].
  EXPECT_TRUE(find_in_row(buf, 22, "  ▶ DAEMON  0x000014  REP  m[19]  (this daemon)"));
  EXPECT_TRUE(find_in_row(buf, 24, "LOG.TAIL"));
}

TEST(DaemonPage, MigrationPanelSkipsCompletedAndShowsTheRole) {
  grivix::GrivixStateSnapshot s;
  add(s, 7, "cam");
  // The only migration here is in phase 5, and the panel stays hidden for it.
  s.migrations = grivix::SharedRows<grivix::MigrationRow>({migration(7, 5)});
  EXPECT_FALSE(find_anywhere(draw(s, page_of(s, 7)), "MIGRATION "));

  // Adding a phase-3 migration sourced at the local node brings the panel back, showing that
  // migration with phase "Replay".
  s.migrations = grivix::SharedRows<grivix::MigrationRow>({migration(7, 5), migration(7, 3, kLocal, 0x30)});
  const widgets::Buffer buf = draw(s, page_of(s, 7));
  EXPECT_TRUE(find_anywhere(buf, "MIGRATION    0x10  →  0x30"));
  EXPECT_TRUE(find_anywhere(buf, "  phase      Replay"));
  const auto role = find_anywhere(buf, "  role       source");
  ASSERT_TRUE(role);
  // 13 is the length of "  role       ", so this checks the colour of the role word itself.
  EXPECT_EQ(buf.at(role->first + 13, role->second).fg, palette::kInfo);
}

TEST(DaemonPage, MigrationRoles) {
  struct Case {
    uint64_t source, target;
    const char* word;
  };
  // The role comes from which end equals the local node: target at the target, source at the
  // source, and observer when neither end is kLocal.
  for (const Case& c : {Case{kHost, kLocal, "target"}, Case{kLocal, 0x30, "source"}, Case{kHost, 0x30, "observer"}}) {
    widgets::Buffer buf(widgets::Rect{0, 0, 40, 10});
    render_migration_panel(buf, buf.area(), migration(1, 1, c.source, c.target), kLocal);
    EXPECT_TRUE(find_in_row(buf, 1, std::string("  role       ") + c.word)) << c.word;
  }
}

// The bar's cell count follows the panel width: 11 cells at width 32, 4 at 22, and 16 at 80. 50 %
// of 11 fills 5 cells. A panel 22 wide drops the "  N%" text.
TEST(DaemonPage, ProgressBarWidthFollowsThePanel) {
  struct Case {
    uint16_t panel_width;
    uint8_t progress;
    std::string bar;
  };
  const Case cases[] = {
      {32, 100, "███████████"},
      {32, 0, "░░░░░░░░░░░"},
      {32, 50, "█████░░░░░░"},
      {22, 100, "████"},
      {80, 100, "████████████████"},
  };
  for (const Case& c : cases) {
    widgets::Buffer buf(widgets::Rect{0, 0, c.panel_width, 10});
    grivix::MigrationRow m = migration(1, 1);
    m.progress = c.progress;
    render_migration_panel(buf, buf.area(), m, kLocal);
    EXPECT_TRUE(find_in_row(buf, 4, "│  prog       " + c.bar + (c.panel_width > 22 ? fmt::format("  {}%", c.progress) : "")))
        << c.panel_width;
    // Guards the bar's exact length: it must not run one cell past the expected width.
    EXPECT_FALSE(find_in_row(buf, 4, "  prog       " + c.bar + (c.progress == 100 ? "█" : "░"))) << c.panel_width;
  }
  // Progress above 100 still fills exactly the given width.
  EXPECT_EQ(migration_bar(200, 4), "████");
}

TEST(DaemonPage, VanishedDaemonKeepsItsCardAndOnlyTheHostRow) {
  grivix::GrivixStateSnapshot s;
  add(s, 7, "cam");
  // The page is captured before the snapshot loses the daemon, so the card is drawn from the
  // page's own copy.
  const DaemonPage page = page_of(s, 7);
  s.daemons.clear();
  std::vector<LogLine> logs(1);
  logs[0].daemon = 7;
  logs[0].level = 4;
  logs[0].message = "gone";
  // The group falls back to the host NODE row alone. A log line for id 7 at level 4 appears as
  // "ERROR  gone".
  const widgets::Buffer buf = draw(s, page, logs);
  EXPECT_TRUE(find_in_row(buf, 12, "GROUP    1 entries"));
  EXPECT_TRUE(find_in_row(buf, 13, "  ▶ NODE  0x20"));
  EXPECT_TRUE(find_anywhere(buf, "  role       solo · no siblings"));
  EXPECT_TRUE(find_anywhere(buf, "ERROR  gone"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
