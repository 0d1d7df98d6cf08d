// The confirmation box read back from the cell buffer: the ICE and admin boxes' size, place and
// tones; every verb's headline and explanation; the warning texts; the blast radius lines.

#include "drox/src/widgets/confirm.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

using qel::test::cells_text;
using qel::test::find_in_row;
using Kind = grivix::BlastWarning::Kind;

// Builds a cluster freeze with a 60 s ttl and a blast radius of three nodes and one chain, so the
// affects line reads "3 node(s) · 1 replica(s)". Callers choose the warnings, the stability delta
// and the delay.
ActionRecord ice_freeze(std::vector<grivix::BlastWarning> warnings = {}, float delta = 0.0f,
                        std::optional<wire::Duration> delay = std::nullopt) {
  ActionRecord r;
  r.verb = OperatorVerb::FreezeCluster;
  r.ttl = wire::Duration::from_secs(60);
  grivix::BlastRadius b;
  b.nodes = {1, 2, 3};
  b.chains = {9};
  b.delay = delay;
  b.stability_delta = delta;
  b.warnings = std::move(warnings);
  r.blast = b;
  return r;
}

// Every row of the box, as text.
std::vector<std::string> box_rows(const Buffer& buf, const Rect& box) {
  std::vector<std::string> rows;
  // Element i is screen row box.y + i, borders included, so rows[0] is the top border and rows[1]
  // is the first inner row.
  for (uint16_t y = box.y; y < box.bottom(); ++y) rows.push_back(cells_text(buf, box.x, y, box.width));
  return rows;
}

TEST(ConfirmBox, TheIceBoxOnEightyByTwentyFour) {
  Buffer buf(Rect{0, 0, 80, 24});
  // Filling every cell with '#' shows that the box blanks what lies beneath it and leaves the
  // cells outside untouched.
  for (uint16_t y = 0; y < 24; ++y) buf.put_str(0, y, std::string(80, '#'), Style{});
  render_confirm(buf, buf.area(), ice_freeze({{Kind::FreezeBlocksOperators, 0, 0}}, 0.0f, wire::Duration::from_secs(60)));
  // 72 × 18 at column 4, row 3, cleared over what lay beneath.
  EXPECT_EQ(cells_text(buf, 3, 3, 2), "#┌");
  // A 72 × 18 box at (4, 3) ends at column 4 + 72 − 1 = 75 and row 3 + 18 − 1 = 20.
  EXPECT_EQ(cells_text(buf, 75, 20, 2), "┘#");
  EXPECT_EQ(cells_text(buf, 5, 4, 3), "   ");
  EXPECT_EQ(cells_text(buf, 4, 3, 20), "┌ ❄ ICE  BREAK-GLASS");
  EXPECT_EQ(buf.at(4, 3).fg, palette::kAlert);
  EXPECT_EQ(buf.at(8, 3).fg, palette::kAlert);
  EXPECT_TRUE(buf.at(8, 3).bold);

  // Headline on the first inner row, an empty row, five explanation rows, then the blast radius.
  const auto rows = box_rows(buf, Rect{4, 3, 72, 18});
  EXPECT_NE(rows[1].find("ICE  freeze cluster  ·  ttl 60s"), std::string::npos);
  const uint16_t head = *find_in_row(buf, 4, "ICE  freeze");
  EXPECT_EQ(buf.at(head, 4).fg, palette::kAlert);
  EXPECT_TRUE(buf.at(head, 4).bold);
  EXPECT_NE(rows[3].find("freezes cluster-wide action emission for 60s"), std::string::npos);
  EXPECT_NE(rows[6].find("fires `ice().freeze_cluster(ttl)`"), std::string::npos);
  EXPECT_NE(rows[8].find("── BLAST RADIUS ──"), std::string::npos);
  EXPECT_NE(rows[9].find("affects  3 node(s) · 1 replica(s) · 0 daemon(s)"), std::string::npos);
  // rows[9] is screen row 3 + 9 = 12. The value begins 9 cells after "affects", in the text
  // colour, while the label is dim.
  const uint16_t affects = *find_in_row(buf, 12, "affects");
  EXPECT_EQ(buf.at(affects, 12).fg, palette::kDim);
  EXPECT_EQ(buf.at(affects + 9, 12).fg, palette::kText);
  EXPECT_NE(rows[10].find("delay    ~60s drain"), std::string::npos);
  EXPECT_NE(rows[11].find("⚠  freeze blocks operator actions until thaw"), std::string::npos);
  // The footer on the last inner row.
  EXPECT_NE(rows[16].find("[Enter] confirm    [Esc] cancel"), std::string::npos);
  // The footer is rows[16], which is screen row 19. "[Enter] " takes 8 cells, so enter + 8 is
  // where the muted text starts.
  const uint16_t enter = *find_in_row(buf, 19, "[Enter]");
  EXPECT_EQ(buf.at(enter, 19).fg, palette::kAlert);
  EXPECT_EQ(buf.at(enter + 8, 19).fg, palette::kMuted);
}

TEST(ConfirmBox, ASmallFrameShrinksTheIceBoxAndCutsTheBlastBand) {
  Buffer buf(Rect{0, 0, 60, 15});
  // Four warnings and a 0.25 delta are more than the smaller box can hold. Only three blast lines
  // fit, and rows[11] is already the footer.
  std::vector<grivix::BlastWarning> w(4, grivix::BlastWarning{Kind::ThawWithoutFreeze, 0, 0});
  render_confirm(buf, buf.area(), ice_freeze(w, 0.25f, wire::Duration::from_secs(5)));
  EXPECT_EQ(cells_text(buf, 1, 1, 1), "┌");
  EXPECT_EQ(cells_text(buf, 58, 13, 1), "┘");
  // 11 inner rows: headline, empty, five explanation lines, three blast lines, the footer.
  const auto rows = box_rows(buf, Rect{1, 1, 58, 13});
  EXPECT_NE(rows[8].find("── BLAST RADIUS ──"), std::string::npos);
  EXPECT_NE(rows[9].find("affects"), std::string::npos);
  EXPECT_NE(rows[10].find("delay"), std::string::npos);
  EXPECT_NE(rows[11].find("[Enter] confirm"), std::string::npos);
  // The stability line is one of the lines cut to make room.
  for (const auto& row : rows) EXPECT_EQ(row.find("stab"), std::string::npos) << row;
}

TEST(ConfirmBox, TheAdminBoxIsAmberAndHasNoBlastRadius) {
  Buffer buf(Rect{0, 0, 80, 24});
  ActionRecord r;
  r.verb = OperatorVerb::DropReplicas;
  r.label = "0xa96f.main-stage";
  render_confirm(buf, buf.area(), r);
  // 72 × 12 at column 4, row 6.
  EXPECT_EQ(cells_text(buf, 4, 6, 12), "┌ ⚠ CONFIRM ");
  EXPECT_EQ(cells_text(buf, 75, 17, 1), "┘");
  EXPECT_EQ(buf.at(4, 6).fg, palette::kWarn);
  EXPECT_TRUE(buf.at(8, 6).bold);
  const auto rows = box_rows(buf, Rect{4, 6, 72, 12});
  // The replica count comes from r.chains, which is empty here, so the count is 0; with two
  // chains, as in the verb table, it reads "drop 2".
  EXPECT_NE(rows[1].find("drop 0 replica(s) on 0xa96f.main-stage"), std::string::npos);
  const uint16_t head = *find_in_row(buf, 7, "drop");
  EXPECT_EQ(buf.at(head, 7).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(head, 7).bold);
  EXPECT_NE(rows[3].find("evicts 0 replica(s) from this node"), std::string::npos);
  EXPECT_NE(rows[10].find("[Enter] confirm    [Esc] cancel"), std::string::npos);
  // The admin footer is on row 6 + 10 = 16. Its key is drawn in the title colour and bold, not in
  // alert.
  const uint16_t enter = *find_in_row(buf, 16, "[Enter]");
  EXPECT_EQ(buf.at(enter, 16).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(enter, 16).bold);
  for (const auto& row : rows) EXPECT_EQ(row.find("BLAST"), std::string::npos);
}

TEST(ConfirmText, HeadlineAndExplanationOfEveryVerb) {
  struct Case {
    OperatorVerb verb;
    std::string headline;
    size_t lines;
    std::string first;
  };
  const Case cases[] = {
      {OperatorVerb::RestartAllDaemons, "restart all daemons on 0x5.n", 3, "affects 4 daemon(s) on the host node"},
      {OperatorVerb::Cordon, "cordon node 0x5.n", 4, "stops new placements from landing on this node"},
      {OperatorVerb::Uncordon, "uncordon node 0x5.n", 4, "re-admits the node to the placement scorer"},
      {OperatorVerb::Drain, "drain node 0x5.n  ·  window 300s", 5, "drains the node within 300s"},
      {OperatorVerb::EnterMaintenance, "enter maintenance on 0x5.n  ·  window 300s", 4,
       "begins an indefinite maintenance window"},
      {OperatorVerb::ExitMaintenance, "exit maintenance on 0x5.n", 4, "ends an active maintenance window"},
      {OperatorVerb::ClearAvoidList, "clear avoid list on 0x5.n", 4, "wipes this node's local avoid list"},
      {OperatorVerb::InvalidatePlacement, "invalidate placement on 0x5.n", 4,
       "forces a placement recompute on the next tick"},
      {OperatorVerb::FreezeCluster, "ICE  freeze cluster  ·  ttl 90s", 4, "freezes cluster-wide action emission for 90s"},
      {OperatorVerb::ThawCluster, "ICE  thaw cluster", 4, "cancels an in-effect freeze immediately"},
      {OperatorVerb::ForceRestartDaemon, "ICE  force-restart daemon  ·  0xbeef · worker", 4,
       "force-restarts the daemon, bypassing crash-loop backoff"},
      {OperatorVerb::DropReplicas, "drop 2 replica(s) on 0x5.n", 4, "evicts 2 replica(s) from this node"},
      {OperatorVerb::FlushAvoidLists, "ICE  flush avoid lists  ·  global scope", 4,
       "flushes avoid-list entries cluster-wide"},
      {OperatorVerb::KillMigration, "ICE  kill migration  ·  0xabc", 4, "aborts the in-flight migration on its host node"},
      {OperatorVerb::ForceEvictReplica, "ICE  force-evict replica  ·  chain.0x7f from 0x5.n", 5,
       "evicts the replica holder, bypassing scheduler"},
      {OperatorVerb::ForceCutover, "ICE  force-cutover  ·  chain.0x7f → 0x5.n", 5,
       "pins the chain's next placement to the target"},
  };
  // Every field is filled on each record, so each verb picks only what it uses. A ttl of 90 s 500
  // ms prints as "90s".
  for (const Case& c : cases) {
    ActionRecord r;
    r.verb = c.verb;
    r.label = "0x5.n";
    r.daemon_count = 4;
    r.window = wire::Duration::from_secs(300);
    r.chains = {1, 2};
    r.ttl = wire::Duration(90, 500'000'000);
    r.daemon = 0xbeef;
    r.daemon_name = "worker";
    r.migration = 0xabc;
    r.chain = 0x7f;
    EXPECT_EQ(confirm_headline(r), c.headline);
    const auto lines = confirm_explanation(r);
    ASSERT_EQ(lines.size(), c.lines) << c.headline;
    EXPECT_EQ(lines.front(), c.first);
    // rfind(..., 0) == 0 tests whether the line starts with "fires `", so the explanation always
    // ends with the call it fires.
    EXPECT_EQ(lines.back().rfind("fires `", 0), 0u) << lines.back();
  }
  // With no window set, maintenance reads "cluster default" instead of a window length.
  ActionRecord m;
  m.verb = OperatorVerb::EnterMaintenance;
  m.label = "0x1.local";
  EXPECT_EQ(confirm_headline(m), "enter maintenance on 0x1.local  ·  cluster default");
}

TEST(ConfirmText, WarningTextsWithTheirIdsInOrder) {
  const std::pair<Kind, std::string> cases[] = {
      {Kind::FreezeBlocksOperators, "freeze blocks operator actions until thaw"},
      {Kind::ThawResumesReconcile, "thaw resumes reconcile transitions paused mid-flight"},
      {Kind::ThawWithoutFreeze, "no freeze in effect — thaw is a no-op"},
      {Kind::GlobalAvoidFlush, "global avoid flush: reconcile may re-emit on the next tick"},
      {Kind::NodeScopedFlush, "local-scope flush — other nodes ignore this event"},
      {Kind::PeerUnavoided, "every node will stop avoiding peer 0xa"},
      {Kind::EvictionBypassesCooldown, "force-evict bypasses cooldown (chain 0xa, victim 0xb)"},
      {Kind::EvictionChainMissing, "chain 0xa not in snapshot — no leader will emit"},
      {Kind::VictimNotHolder, "victim 0xb not currently a holder of chain 0xa — no-op"},
      {Kind::RestartBypassesBackoff, "force-restart bypasses crash-loop backoff (daemon 0xa)"},
      {Kind::DaemonNotObserved, "daemon 0xa not observed — likely a typo"},
      {Kind::DaemonAlreadyIdle, "daemon 0xa already idle — restart is a no-op"},
      {Kind::CutoverBypassesScorer, "force-cutover bypasses placement scorer (chain 0xa, target 0xb)"},
      {Kind::CutoverChainMissing, "chain 0xa not in snapshot — no leader will emit"},
      {Kind::TargetAlreadyHolds, "target 0xb already a holder of chain 0xa — no-op"},
      {Kind::KillIsLocalOnly, "kill_migration is local-only today — migration 0xa may exist on another node"},
  };
  // Each warning is given the ids 0xa then 0xb. The texts show the first as the chain, peer,
  // daemon or migration, and the second as the victim or target.
  for (const auto& [kind, text] : cases) EXPECT_EQ(warning_text({kind, 0xa, 0xb}), text);
}

// The blast band's lines on a full-size box, from the "affects" line on.
std::vector<std::string> blast_lines(const ActionRecord& r) {
  Buffer buf(Rect{0, 0, 80, 24});
  render_confirm(buf, buf.area(), r);
  std::vector<std::string> out;
  // Rows 12 to 18 run from the affects line up to the row before the footer on row 19. Blank rows
  // are skipped, and each kept row is trimmed on both sides.
  for (uint16_t y = 12; y < 19; ++y) {
    std::string row = cells_text(buf, 5, y, 70);
    const auto first = row.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    row = row.substr(first);
    out.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  return out;
}

TEST(ConfirmBox, StabilityDeltaDelayAndTheMoreLine) {
  // A delta of ±0.001 produces no stab line. −0.3 and 0.15 print with an explicit sign and two
  // decimals.
  EXPECT_EQ(blast_lines(ice_freeze({}, 0.001f)),
            (std::vector<std::string>{"affects  3 node(s) · 1 replica(s) · 0 daemon(s)"}));
  EXPECT_EQ(blast_lines(ice_freeze({}, -0.001f)).size(), 1u);
  const auto negative = blast_lines(ice_freeze({}, -0.3f));
  ASSERT_EQ(negative.size(), 2u);
  EXPECT_EQ(negative[1], "stab Δ   -0.30");
  EXPECT_EQ(blast_lines(ice_freeze({}, 0.15f))[1], "stab Δ   +0.15");

  std::vector<grivix::BlastWarning> four = {{Kind::PeerUnavoided, 1, 0},
                                            {Kind::PeerUnavoided, 2, 0},
                                            {Kind::PeerUnavoided, 3, 0},
                                            {Kind::PeerUnavoided, 4, 0}};
  // Three warnings are shown in full, and the fourth is folded into "… +1 more" (4 − 3 = 1), below
  // the delay line.
  const auto lines = blast_lines(ice_freeze(four, 0.0f, wire::Duration::from_secs(42)));
  EXPECT_EQ(lines, (std::vector<std::string>{"affects  3 node(s) · 1 replica(s) · 0 daemon(s)", "delay    ~42s drain",
                                             "⚠  every node will stop avoiding peer 0x1",
                                             "⚠  every node will stop avoiding peer 0x2",
                                             "⚠  every node will stop avoiding peer 0x3",
                                             "⚠  … +1 more (see AUDIT)"}));

  // An ICE verb whose simulation gave nothing still shows the band, with zeros.
  ActionRecord thaw;
  // The thaw record is given no blast radius, yet the band still shows the affects line with zero
  // counts.
  thaw.verb = OperatorVerb::ThawCluster;
  EXPECT_EQ(blast_lines(thaw), (std::vector<std::string>{"affects  0 node(s) · 0 replica(s) · 0 daemon(s)"}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
