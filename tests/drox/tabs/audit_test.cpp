// The AUDIT tab: the title's counts and filter suffix, the row selection, the search rule, the
// ages, and the table read back from the cell buffer.

#include "drox/src/tabs/audit.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::tabs {
// Tests the AUDIT tab helpers. audit_target_spans gives the target text for each command kind, and
// audit_record_matches is the search rule. select_audit_rows orders newest first and applies the
// ICE filter, limit and search. audit_filter_prompt builds the title suffix, and relative_age
// formats ages. The last tests read a full render_audit_tab back from the buffer. Every row is
// stamped 5 seconds before kNow, so rendered ages read "5s ago".
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
namespace admin = grivix::admin;
using qel::test::find_in_row;

// A fixed "now" in milliseconds, passed both to relative_age and to render_audit_tab.
constexpr uint64_t kNow = 1'800'000'000'000;

// The default outcome is accepted, with no operators, and the timestamp is 5000ms before kNow.
AuditRow audit(uint64_t seq, grivix::AdminEvent::Body body, grivix::AuditOutcome outcome = grivix::AuditOutcome::accepted(),
               std::vector<uint64_t> operators = {}) {
  AuditRow r;
  r.seq = seq;
  r.ts_ms = kNow - 5000;
  r.command.body = std::move(body);
  r.outcome = std::move(outcome);
  r.operators = std::move(operators);
  return r;
}

// Spans are joined with nothing between them, so each expected string carries the spacing the
// spans themselves hold.
std::string text_of(const std::vector<widgets::Span>& spans) {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

std::string title_text(const widgets::Line& line) { return text_of(line.spans); }

TEST(AuditTarget, EveryCommandKind) {
  // A node id gains its name where one is known (0xa96f, 0x1) and stays bare otherwise.
  // FreezeCluster's 9 nanoseconds are dropped from "ttl 90s".
  const std::pair<grivix::AdminEvent::Body, std::string> cases[] = {
      {admin::EnterMaintenance{0x2a, std::nullopt}, "0x2a"},
      {admin::Cordon{0xa96f}, "0xa96f.main-stage"},
      {admin::DropReplicas{0x2a, {1, 2, 3}}, "0x2a  · 3 chain(s)"},
      {admin::FreezeCluster{wire::Duration(90, 9)}, "ttl 90s"},
      {admin::ThawCluster{}, "cluster"},
      {admin::FlushAvoidLists{}, "avoid lists"},
      {admin::ForceEvictReplica{0x7f, 0x2a}, "chain.0x7f · 0x2a"},
      {admin::ForceRestartDaemon{grivix::DaemonRef{0xbeef, "w"}}, "daemon.0xbeef"},
      {admin::ForceCutover{0x7f, 0x1}, "chain.0x7f → 0x1.local"},
      {admin::KillMigration{0xabc}, "migration.0xabc"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(text_of(audit_target_spans(audit(1, body))), text);
  EXPECT_EQ(audit_command_name(audit(1, admin::InvalidatePlacement{1}).command), "invalidate_placement");
}

TEST(AuditSearch, NameOperatorsThenOneSpanAtATime) {
  const AuditRow drop = audit(1, admin::DropReplicas{0x5, {1}}, grivix::AuditOutcome::accepted(), {0x2a});
  EXPECT_TRUE(audit_record_matches(drop, "drop"));
  EXPECT_TRUE(audit_record_matches(drop, "0x2a"));
  EXPECT_TRUE(audit_record_matches(drop, "chain(s)"));
  // The search tests the command name and the operators, then each target span on its own. A
  // needle that runs across two spans never matches.
  EXPECT_FALSE(audit_record_matches(drop, "0x5  ·"));  // runs across two spans
  EXPECT_TRUE(audit_record_matches(audit(1, admin::FreezeCluster{}), "ttl"));
  EXPECT_TRUE(audit_record_matches(audit(1, admin::Cordon{0xa96f}), "main-stage"));
  EXPECT_TRUE(audit_record_matches(audit(1, admin::Cordon{0x2a}), "0x2a"));
  EXPECT_FALSE(audit_record_matches(audit(1, admin::Cordon{0x2b}), "0x2a"));
}

TEST(AuditSelection, NewestFirstIceOnlyLimitAndSearch) {
  std::vector<AuditRow> rows;
  for (uint64_t i = 1; i <= 40; ++i) rows.push_back(audit(i, admin::Cordon{i}));
  rows.push_back(audit(41, admin::FreezeCluster{}));
  rows.push_back(audit(42, admin::ThawCluster{}));
  // With a limit of 25, the rows run from the newest, 42, down to 42 − 25 + 1 = 18.
  const auto limited = select_audit_rows(rows, false, 25, "");
  ASSERT_EQ(limited.size(), 25u);
  EXPECT_EQ(limited.front().seq, 42u);
  EXPECT_EQ(limited.back().seq, 18u);
  // ICE only keeps just the freeze and thaw rows; every cordon is dropped.
  const auto ice = select_audit_rows(rows, true, std::nullopt, "");
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[0].seq, 42u);
  EXPECT_EQ(ice[1].seq, 41u);
  // The uppercase needle matches the single thaw_cluster row, so the search does not depend on
  // case.
  EXPECT_EQ(select_audit_rows(rows, false, std::nullopt, "THAW").size(), 1u);
}

TEST(AuditTitle, FilterSuffixInOrder) {
  widgets::Line a;
  // The suffix order is fixed: ICE, then match, then limit, whatever order the arguments come in.
  audit_filter_prompt(a, true, 25, "drop", false);
  EXPECT_EQ(title_text(a), "    [ICE only]    [match /drop/]    [limit 25]");
  EXPECT_EQ(a.spans[2].style.fg, palette::kMuted);
  widgets::Line b;
  // While editing (last argument true), the suffix becomes the search prompt with a cursor mark
  // and key hints.
  audit_filter_prompt(b, true, 25, "dr", true);
  EXPECT_EQ(title_text(b), "    / dr_    [Enter] commit  [Esc] cancel");
}

TEST(RelativeAge, Boundaries) {
  // Whole seconds round down, so 59,999ms is 59s. At 60,000ms the unit becomes minutes, and a
  // timestamp in the future clamps to 0s.
  EXPECT_EQ(relative_age(kNow, kNow - 59'999), "59s ago");
  EXPECT_EQ(relative_age(kNow, kNow - 60'000), "1m ago");
  EXPECT_EQ(relative_age(kNow, kNow - 3'600'000), "1h ago");
  EXPECT_EQ(relative_age(kNow, kNow + 10'000), "0s ago");
}

TEST(AuditTab, TitleCountsEveryRowAndTheTableListsNewestFirst) {
  std::vector<AuditRow> rows = {
      audit(7, admin::Cordon{0x2a}, grivix::AuditOutcome::accepted(), {0x1111, 0x2222}),
      audit(8, admin::FreezeCluster{wire::Duration::from_secs(60)}, grivix::AuditOutcome::refused("x", "y")),
      audit(123456, admin::Drain{0x1, wire::Duration::from_secs(5)}, grivix::AuditOutcome::unverified()),
  };
  widgets::Buffer buf(widgets::Rect{0, 0, 110, 8});
  render_audit_tab(buf, buf.area(), rows, "", false, false, std::nullopt, kNow);
  // The title counts each outcome over all the rows: accepted, unverified and rejected once each.
  EXPECT_NE(buf.row_text(0).find("▶ AUDIT    3 commits · 1 accepted · 1 unverified · 1 rejected"), std::string::npos);
  EXPECT_EQ(buf.row_text(1).substr(0, 70).find("│SEQ    WHEN       OUTCOME      OPERATOR     COMMAND"), 0u)
      << buf.row_text(1);
  // Newest first; the six-digit sequence is cut to five characters.
  EXPECT_EQ(buf.row_text(2).find("│12345  5s ago     Unverified   —            drain                 0x1.local"), 0u)
      << buf.row_text(2);
  EXPECT_NE(buf.row_text(3).find("    8  5s ago     Rejected     —            freeze_cluster        ttl 60s"),
            std::string::npos);
  // The operators are joined by a comma and cut at the column width, so 0x2222 shows as "0x22".
  EXPECT_NE(buf.row_text(4).find("    7  5s ago     Accepted     0x1111,0x22  cordon                0x2a"),
            std::string::npos)
      << buf.row_text(4);
  EXPECT_EQ(buf.at(*find_in_row(buf, 2, "Unverified"), 2).fg, palette::kWarn);
  EXPECT_EQ(buf.at(*find_in_row(buf, 3, "Rejected"), 3).fg, palette::kAlert);
  EXPECT_EQ(buf.at(*find_in_row(buf, 4, "Accepted"), 4).fg, palette::kAccent);
  EXPECT_EQ(buf.at(*find_in_row(buf, 2, "drain"), 2).fg, palette::kInfo);
  EXPECT_EQ(buf.at(*find_in_row(buf, 3, "freeze_cluster"), 3).fg, palette::kWarn);
  EXPECT_TRUE(buf.at(*find_in_row(buf, 4, "cordon"), 4).bold);
  EXPECT_EQ(buf.at(*find_in_row(buf, 1, "SEQ"), 1).fg, palette::kDim);

  // No row passes: the header alone, the title still counts every row.
  buf.reset();
  render_audit_tab(buf, buf.area(), rows, "nothing", false, false, std::nullopt, kNow);
  EXPECT_NE(buf.row_text(0).find("3 commits"), std::string::npos);
  EXPECT_NE(buf.row_text(0).find("[match /nothing/]"), std::string::npos);
  // With no row passing the search, row 2 holds only blanks and borders.
  EXPECT_EQ(buf.row_text(2).find_first_not_of(" │"), std::string::npos);
}

TEST(AuditTab, TheEmptyBoxKeepsTheFilterSuffix) {
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 12});
  // An empty row list still renders the ICE suffix in the title next to "0 commits".
  render_audit_tab(buf, buf.area(), {}, "", false, true, std::nullopt, kNow);
  EXPECT_NE(buf.row_text(0).find("▶ AUDIT    0 commits    [ICE only]"), std::string::npos);
  std::string all;
  for (uint16_t y = 0; y < 12; ++y) all += buf.row_text(y);
  EXPECT_NE(all.find("· · · no admin commits yet · · ·"), std::string::npos);
  EXPECT_NE(all.find("cordon a node ([c] on NODES) or restart a daemon ([r] on GROUPS) to populate"),
            std::string::npos);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
