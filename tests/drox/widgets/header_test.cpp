// The header: its counting rules and its texts read back from the cell buffer.

#include "drox/src/widgets/header.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

// Trailing blanks are cut. On an all-blank row, find_last_not_of returns npos, and npos + 1 wraps
// to 0, giving an empty string.
std::string header_row(std::string row) { return row.substr(0, row.find_last_not_of(' ') + 1); }

// Renders only the left part of the header on one row and returns its trimmed text.
std::string left_text(const HeaderFigures& f) {
  Buffer buf(Rect{0, 0, 156, 1});
  render_line(buf, buf.area(), header_left(f));
  return header_row(buf.row_text(0));
}

grivix::DaemonView daemon(grivix::DaemonLifecycleView lifecycle, std::optional<grivix::DaemonHealth> health,
                          uint8_t status) {
  grivix::DaemonView d;
  d.lifecycle = lifecycle;
  d.health = std::move(health);
  d.status = status;
  return d;
}

TEST(Header, AnEmptyStateCountsTheOwnNodeAsHealthy) {
  const grivix::GrivixStateSnapshot empty;
  const HeaderFigures f = header_figures(empty, 0, "local", 0);
  // With no nodes, the own node is still counted: 1 peer, 1 healthy. The uptime argument of 0
  // appears as 0s.
  EXPECT_EQ(left_text(f), "● LIVE · 1p 1H/0D/0U · 0d 0R/0B/0X · 0 recent · active · 0s");
}

TEST(Header, AClusterOtherThanLocalIsNamedEvenWhenEmpty) {
  HeaderFigures f;
  f.cluster = "prod-eu";
  // The cluster name sits between LIVE and the peer count. An empty name still leaves its pair of
  // separators.
  EXPECT_TRUE(left_text(f).starts_with("● LIVE · prod-eu · 0p ")) << left_text(f);
  f.cluster = "";
  EXPECT_TRUE(left_text(f).starts_with("● LIVE ·  · 0p ")) << left_text(f);
  Buffer buf(Rect{0, 0, 60, 1});
  f.cluster = "prod-eu";
  render_line(buf, buf.area(), header_left(f));
  // Column 9 is the first letter of the name: ● and a space take columns 0 and 1, LIVE takes 2 to
  // 5, and " · " takes 6 to 8.
  EXPECT_EQ(buf.at(9, 0).fg, palette::kWarn);
}

TEST(Header, TheMaintenanceWordsAndTheirColours) {
  struct Case {
    uint8_t index;
    std::string word;
    Color color;
  };
  // Index 4 is the only alert tone, index 0 the only accent, and every other index uses kInfo.
  for (const Case& c : {Case{0, "active", palette::kAccent}, Case{1, "draining", palette::kInfo},
                        Case{2, "maint", palette::kInfo}, Case{3, "exiting", palette::kInfo},
                        Case{4, "DRAIN-FAILED", palette::kAlert}, Case{5, "recovery", palette::kInfo}}) {
    HeaderFigures f;
    f.maintenance = c.index;
    f.uptime_s = 42;
    const std::string text = left_text(f);
    EXPECT_TRUE(text.ends_with(" · " + c.word + " · 42s")) << text;
    const Line line = header_left(f);
    // The span whose text is exactly the word is located so its own colour can be checked.
    const auto at = std::find_if(line.spans.begin(), line.spans.end(), [&](const Span& s) { return s.text == c.word; });
    ASSERT_NE(at, line.spans.end());
    EXPECT_EQ(at->style.fg, c.color);
  }
}

TEST(Header, NodeHealthAndTheRunningBackingOffCrashLoopingRule) {
  grivix::GrivixStateSnapshot s;
  for (uint8_t h : {0, 0, 1, 2, 3, 255}) {
    grivix::NodeView n;
    n.health = h;
    // The key is the map size before insertion plus one, so the six nodes get keys 1 to 6.
    s.nodes[s.nodes.size() + 1] = n;
  }
  using L = grivix::DaemonLifecycleView;
  const grivix::DaemonHealth healthy{grivix::DaemonHealth::Healthy{}};
  const grivix::DaemonHealth degraded{grivix::DaemonHealth::Degraded{"slow"}};
  const std::vector<grivix::DaemonView> daemons = {
      daemon(L{L::Idle{}}, healthy, grivix::kDaemonRunning),       // R
      daemon(L{L::Idle{}}, healthy, grivix::kDaemonRunning),       // R
      daemon(L{L::Idle{}}, degraded, grivix::kDaemonRunning),      // none: not healthy
      daemon(L{L::Idle{}}, healthy, grivix::kDaemonDown),          // none: not running
      daemon(L{L::Idle{}}, std::nullopt, grivix::kDaemonRunning),  // none: no health
      daemon(L{L::BackingOff{5}}, healthy, grivix::kDaemonRunning),  // B
      daemon(L{L::CrashLooping{5}}, std::nullopt, grivix::kDaemonDown),  // X
  };
  // The index inside DaemonKey keeps the seven keys distinct.
  for (size_t i = 0; i < daemons.size(); ++i) s.daemons.emplace(grivix::DaemonKey{"d", i}, daemons[i]);
  const HeaderFigures f = header_figures(s, 0, "local", 7);
  // The two health-0 nodes plus the own node give 3H, health 1 gives 1D and health 2 gives 1U;
  // health 3 and 255 are counted in none. There are 7 peers, including the own node. Two daemons
  // are R, one backing off is B and one crash-looping is X. The last argument, 7, shows as 7s.
  EXPECT_EQ(left_text(f), "● LIVE · 7p 3H/1D/1U · 7d 2R/1B/1X · 0 recent · active · 7s");
}

TEST(Header, TheRightPartIsTheVersionAndTheHelpKey) {
  Buffer buf(Rect{0, 0, 100, 1});
  render_header(buf, buf.area(), HeaderFigures{});
  const std::string row = buf.row_text(0);
  EXPECT_TRUE(row.ends_with("v0.37.0   ? help")) << row;
  // On a 100-column row, "? help" starts at column 94 and "v0.37.0" at column 84.
  EXPECT_EQ(buf.at(94, 0).fg, palette::kTitle);  // "?"
  EXPECT_TRUE(buf.at(94, 0).bold);
  EXPECT_EQ(buf.at(84, 0).fg, palette::kDim);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
