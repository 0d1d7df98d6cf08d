// The GROUPS tab and its detail pane read back from the cell buffer: the tree's glyphs, role words
// and health words, the counters, a cursor past the data, the host card (local, remote, missing),
// the capacity gauge's rounding and colours, and the daemon log tail.

#include "drox/src/tabs/groups.hpp"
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

// Host id shared by the daemons added by default and the local host card, so the detail pane
// labels those daemons' host as local.
constexpr uint64_t kLocal = 0x77;

// In these tests the name's suffix picks the group kind: "#standby", "#replica" and "#fork@N" make
// grouped daemons, and a plain name stands alone. Status is fixed at 2 and health is optional.
void add(grivix::GrivixStateSnapshot& s, uint64_t id, std::string name, uint64_t host = kLocal,
         std::optional<grivix::DaemonHealth> health = {}) {
  grivix::DaemonView v;
  v.name = name;
  v.host = host;
  v.health = std::move(health);
  v.status = 2;
  // The name is copied into the view before it is moved into the key, so both hold it; the key
  // also carries the id, so two daemons with one name stay distinct.
  s.daemons.emplace(grivix::DaemonKey{std::move(name), id}, v);
}

// Local host card passed to every draw; its cpu_1m of 0.5 renders as "0.50" and its health as
// "Healthy".
DatafortRow local_card() {
  DatafortRow row;
  row.node_id = kLocal;
  row.label = "local";
  row.health = "Healthy";
  row.is_local = true;
  row.cpu_1m = 0.5;
  return row;
}

bool anywhere(const widgets::Buffer& buf, std::string_view text) { return find_anywhere(buf, text).has_value(); }


// g and m are the group and member cursors; the 200x50 buffer holds the tree and the detail pane.
widgets::Buffer draw(const grivix::GrivixStateSnapshot& s, uint64_t g, uint64_t m, std::span<const LogLine> logs = {}) {
  widgets::Buffer buf(widgets::Rect{0, 0, 200, 50});
  render_groups_tab(buf, buf.area(), s, g, m, local_card(), logs);
  return buf;
}

TEST(GroupsTab, NoDaemonShowsBothEmptyPanes) {
  const widgets::Buffer buf = draw({}, 0, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "DAEMONS   0 registered"));
  EXPECT_TRUE(anywhere(buf, "no daemons registered yet"));
  EXPECT_TRUE(anywhere(buf, "no daemon selected"));
}

TEST(GroupsTab, StandbyGlyphsRoleWordsAndUnknownHealth) {
  grivix::GrivixStateSnapshot s;
  // Two daemons of group b: id 3 reports Healthy and id 5 has no health. The identity column shows
  // the first six hex digits of the zero-padded 64-bit id, so both read 0x000000.
  add(s, 5, "b#standby");
  add(s, 3, "b#standby", kLocal, grivix::DaemonHealth{grivix::DaemonHealth::Healthy{}});
  const widgets::Buffer buf = draw(s, 0, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "2 live · 1 groups    grp 1/1 · mbr 1/2"));
  EXPECT_TRUE(find_in_row(buf, 1, "┌─ STANDBY · b · 1 active + 1 warm"));
  // Eight cells in from the match is the role glyph (● active, ○ warm), title-coloured for the
  // active member and info-coloured for the warm one.
  const auto active = find_anywhere(buf, "│  ├─ ▶ ● 0x000000   active        Healthy");
  ASSERT_TRUE(active);
  EXPECT_EQ(buf.at(active->first + 8, active->second).fg, palette::kTitle);
  const auto warm = find_anywhere(buf, "│  └─   ○ 0x000000   warm[0]       Unknown");
  ASSERT_TRUE(warm);
  EXPECT_EQ(buf.at(warm->first + 8, warm->second).fg, palette::kInfo);
  // Offset 35 falls on the warm member's "Unknown" health, which is drawn dim.
  EXPECT_EQ(buf.at(warm->first + 35, warm->second).fg, palette::kDim);
}

TEST(GroupsTab, RoleGlyphsOfEveryKind) {
  grivix::GrivixStateSnapshot s;
  add(s, 1, "solo");
  add(s, 2, "r#replica");
  add(s, 3, "f#fork@42");
  // Group cursor 9 with only three groups: the counters clamp to the last group, but no row is
  // marked and the detail pane has no daemon.
  const widgets::Buffer buf = draw(s, 9, 0);
  EXPECT_TRUE(anywhere(buf, "┌─ STANDALONE · solo"));
  EXPECT_TRUE(anywhere(buf, "◆ 0x000000   solo"));
  EXPECT_TRUE(anywhere(buf, "┌─ REPLICA · r · 1 members"));
  EXPECT_TRUE(anywhere(buf, "□ 0x000000   m[0] idle"));
  // A fork group's header carries the parent sequence taken from the "@42" suffix.
  EXPECT_TRUE(anywhere(buf, "┌─ FORK · f · parent @ seq=42 · 1 forks"));
  EXPECT_TRUE(anywhere(buf, "┝ 0x000000   fork[0]"));
  // The cursor past the last group: the counters show the last group, nothing is marked.
  EXPECT_TRUE(find_in_row(buf, 0, "grp 3/3 · mbr 1/1"));
  EXPECT_FALSE(anywhere(buf, "▶ ◆"));
  EXPECT_TRUE(anywhere(buf, "no daemon selected"));
}

TEST(GroupDetail, MemberCursorPastTheGroupSelectsNothing) {
  grivix::GrivixStateSnapshot s;
  add(s, 1, "r#replica");
  add(s, 2, "r#replica");
  // Member cursor 3 in a group of two reads "mbr 2/2" yet selects no daemon.
  const widgets::Buffer buf = draw(s, 0, 3);
  EXPECT_TRUE(find_in_row(buf, 0, "mbr 2/2"));
  EXPECT_TRUE(anywhere(buf, "no daemon selected"));
}

TEST(GroupDetail, DaemonLinesAndTheLocalHostCard) {
  grivix::GrivixStateSnapshot s;
  // The id 0x2a00000000000000 shows as 0x2a0000, its first six hex digits, in both the title and
  // the identity line.
  add(s, 0x2a00000000000000, "cam#replica");
  grivix::NodeView other;  // the map's record of the local id is ignored
  other.health = 2;
  s.nodes[kLocal] = other;
  const widgets::Buffer buf = draw(s, 0, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "DAEMON 0x2a0000 · cam"));
  EXPECT_TRUE(anywhere(buf, "identity   ent.0x2a0000"));
  EXPECT_TRUE(anywhere(buf, "kind       cam"));
  // This daemon has no health of its own, so its line says Unknown, while the host card below says
  // Healthy from local_card.
  EXPECT_TRUE(anywhere(buf, "health     Unknown"));
  EXPECT_TRUE(anywhere(buf, "restart    Idle"));
  EXPECT_TRUE(anywhere(buf, "NODE    0x77.local    local"));
  const auto health = find_anywhere(buf, "health      Healthy");
  ASSERT_TRUE(health);
  // Offset 14 lands inside the value "Healthy", which is accent-coloured.
  EXPECT_EQ(buf.at(health->first + 14, health->second).fg, palette::kAccent);
  EXPECT_TRUE(anywhere(buf, "cpu_1m      0.50"));
  EXPECT_TRUE(anywhere(buf, "[w/s] member   [W/S] group    [r] restart   [d] drain"));
}

TEST(GroupDetail, RemoteAndMissingHostCards) {
  grivix::GrivixStateSnapshot s;
  // Daemon a runs on host 0x99, which has a node record with a report; daemon b runs on 0xa96f,
  // which has none.
  add(s, 1, "a", 0x99);
  add(s, 2, "b", 0xa96f);
  grivix::NodeView remote;
  remote.health = 1;
  remote.report = grivix::NodeReport{};
  remote.report->cpu_1m = 2.5;
  remote.report->caps = {"region:eu", "gpu"};
  s.nodes[0x99] = remote;
  widgets::Buffer buf = draw(s, 0, 0);
  // The card label joins the host id with the value of the "region:" capability, and node health 1
  // renders as Degraded.
  EXPECT_TRUE(anywhere(buf, "NODE    0x99.eu    remote"));
  EXPECT_TRUE(anywhere(buf, "health      Degraded"));
  const auto cpu = find_anywhere(buf, "cpu_1m      2.50");
  ASSERT_TRUE(cpu);
  // Offset 12 is the first cell of the cpu value, where 2.50 is drawn in the alert colour; each
  // capability then gets its own indented line.
  EXPECT_EQ(buf.at(cpu->first + 12, cpu->second).fg, palette::kAlert);
  EXPECT_TRUE(anywhere(buf, "      gpu"));
  EXPECT_TRUE(anywhere(buf, "      region:eu"));

  // Group cursor 1 selects daemon b, whose host has no node record: the card still appears, with
  // "—" for every value.
  buf = draw(s, 1, 0);
  EXPECT_TRUE(anywhere(buf, "NODE    0xa96f.main-stage    remote"));
  EXPECT_TRUE(anywhere(buf, "health      —"));
  EXPECT_TRUE(anywhere(buf, "cpu_1m      —"));
  EXPECT_TRUE(anywhere(buf, "memory      —"));
  EXPECT_TRUE(anywhere(buf, "disk        —"));
}

TEST(CapacityGauge, RoundsThePercentageButColoursByTheRatio) {
  struct Case {
    uint64_t used;
    std::string bar;
    std::string percent;
    widgets::Color color;
  };
  // The bar is 12 cells filled in proportion to used/total: 846 gives 10.15 and 950 gives 11.4,
  // drawn as 10 and 11 cells, and 2000 is capped at a full bar and 100%. 846 prints as 85% but
  // stays title-coloured while 850 turns warn, so the colour follows the unrounded ratio.
  const Case cases[] = {
      {846, "━━━━━━━━━━··", "   85%  ", palette::kTitle},
      {850, "━━━━━━━━━━··", "   85%  ", palette::kWarn},
      {950, "━━━━━━━━━━━·", "   95%  ", palette::kAlert},
      {2000, "━━━━━━━━━━━━", "  100%  ", palette::kAlert},
  };
  for (const Case& c : cases) {
    const widgets::Line line = capacity_gauge("memory", c.used, 1000);
    ASSERT_EQ(line.spans.size(), 4u);
    EXPECT_EQ(line.spans[0].text, "  memory      ");
    EXPECT_EQ(line.spans[1].text, c.bar) << c.used;
    EXPECT_EQ(line.spans[1].style.fg, c.color) << c.used;
    EXPECT_EQ(line.spans[2].text, c.percent);
  }
  // A zero total and an unknown used value both end the line with "—" instead of a percentage.
  EXPECT_EQ(capacity_gauge("disk", 5, 0).spans.back().text, "—");
  EXPECT_EQ(capacity_gauge("disk", std::nullopt, 10).spans.back().text, "—");
}

TEST(DaemonLogTail, OnlyThisDaemonsNewestLines) {
  std::vector<LogLine> rows;
  for (uint64_t i = 0; i < 6; ++i) {
    LogLine l;
    l.daemon = i % 2 == 0 ? std::optional<uint64_t>(7) : std::nullopt;
    l.level = static_cast<uint8_t>(i == 4 ? 7 : 2);
    l.message = fmt::format("m{}", i);
    l.ts_ms = 3'723'004;
    rows.push_back(l);
  }
  LogLine other;
  other.daemon = 8;
  other.message = "other";
  rows.push_back(other);
  // A tail of two for daemon 7 keeps its newest lines, m2 then m4, oldest first, and skips the
  // lines with no daemon and the line of daemon 8.
  const auto tail = daemon_log_tail(rows, 7, 2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].spans[0].text, "  01:02:03.004  ");
  EXPECT_EQ(tail[0].spans[1].text, "INFO ");
  EXPECT_EQ(tail[0].spans[1].style.fg, palette::kAccent);
  EXPECT_EQ(tail[0].spans[3].text, "m2");
  EXPECT_EQ(tail[1].spans[1].text, "ERROR");
  EXPECT_EQ(tail[1].spans[1].style.fg, palette::kAlert);
  EXPECT_EQ(tail[1].spans[3].text, "m4");
  // A daemon with no lines gives an empty tail, even when five are asked for.
  EXPECT_EQ(daemon_log_tail(rows, 9, 5).size(), 0u);
}

TEST(GroupDetail, LifecycleDebugText) {
  using L = grivix::DaemonLifecycleView;
  // Idle prints bare, and the other states print their field as "until_ms" inside braces after the
  // state's name.
  EXPECT_EQ(lifecycle_debug_text(L{}), "Idle");
  EXPECT_EQ(lifecycle_debug_text(L{L::BackingOff{5000}}), "BackingOff { until_ms: 5000 }");
  EXPECT_EQ(lifecycle_debug_text(L{L::CrashLooping{7}}), "CrashLooping { until_ms: 7 }");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
