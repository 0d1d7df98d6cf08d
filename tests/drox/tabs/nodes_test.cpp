// The NODES tab read back from the cell buffer: the console's own row, the title counts, the
// percentage and colour thresholds, the scroll window and its title markers, the anchor and NAT
// traversal cells, and the tab drawn from an App with this host's measured figures.

#include "drox/src/app.hpp"
#include "drox/src/tabs/nodes.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"
#include "tests/support/console_app.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_in_row;

// Column starts inside a block drawn from x = 0: widths 2, 22, 11, 7, 5, 5, 5, 5, 8, 10, 21 two
// blanks apart.
constexpr uint16_t kNode = 5, kHealth = 29, kRtt = 42, kCpu = 51, kMem = 58, kDisk = 65, kSat = 72, kDaemons = 79,
                   kMaint = 89, kAnchor = 101, kIce = 124;
// The id of the console's own row. When show_self is set, its RTT reads "self" and its maintenance
// comes from self_maint.
constexpr uint64_t kSelf = 0x1;

// A NodeView with a health code, an optional RTT and an empty report, so usage cells draw dashes
// until a test fills them.
grivix::NodeView node(uint8_t health = 0, std::optional<uint64_t> rtt = std::nullopt) {
  grivix::NodeView v;
  v.health = health;
  v.rtt_ms = rtt;
  v.report = grivix::NodeReport{};
  return v;
}

// Holds the inputs render_nodes_table takes besides the rows. By default, anchors are absent and
// the daemon map is empty, and the self row is shown with maintenance code 0.
struct Fixture {
  DaemonMap daemons;
  std::optional<std::map<uint64_t, AnchorRecord>> anchors;
  RtcStatus rtc;
  uint8_t self_maint = 0;
  bool show_self = true;

  // Draws into a 160 by 12 buffer by default, with the title built by nodes_title from the same
  // rows and cursor.
  widgets::Buffer draw(const std::vector<NodeRow>& rows, uint64_t cursor, uint16_t w = 160, uint16_t h = 12) const {
    widgets::Buffer buf(widgets::Rect{0, 0, w, h});
    const NodeTableInputs inputs{daemons, anchors, rtc};
    render_nodes_table(buf, buf.area(), nodes_title(rows, cursor), rows, cursor, show_self, kSelf, self_maint, inputs);
    return buf;
  }
};

// Reads w cells from (x, y) and strips trailing blanks; an all-blank slice becomes "".
std::string trimmed(const widgets::Buffer& buf, uint16_t x, uint16_t y, uint16_t w) {
  std::string s = cells_text(buf, x, y, w);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(NodesTab, TheSelfRowAloneAndTheTitleCounts) {
  Fixture f;
  grivix::NodeView self = node(0, 9);  // the self row reads "self" even with an RTT
  self.report->cpu_1m = 0.5;
  const widgets::Buffer buf = f.draw({{kSelf, self}}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "▶ NODES    1 live · 1 healthy · 0 degraded    1/1")) << buf.row_text(0);
  EXPECT_EQ(trimmed(buf, 1, 1, 158),
            "    NODE                    HEALTH       RTT      CPU    MEM    DISK   SAT    DAEMONS   MAINT       "
            "ANCHOR                 ICE");
  EXPECT_EQ(buf.at(kNode, 1).fg, palette::kDim);
  EXPECT_FALSE(buf.at(kNode, 1).bold);
  EXPECT_EQ(buf.at(1, 2).symbol(), "▶");
  // Only eight cells are read, so the fixture name "local" after the id shows cut off.
  EXPECT_EQ(cells_text(buf, kNode, 2, 8), "0x1.loca");  // the fixture name follows the id
  EXPECT_EQ(buf.at(kNode, 2).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(kNode, 2).bold);
  EXPECT_EQ(trimmed(buf, kHealth, 2, 11), "Healthy");
  EXPECT_EQ(buf.at(kHealth, 2).fg, palette::kAccent);
  EXPECT_EQ(trimmed(buf, kRtt, 2, 7), "self");
  EXPECT_EQ(trimmed(buf, kCpu, 2, 5), "0.50");
  EXPECT_EQ(trimmed(buf, kMem, 2, 5), "—");
  EXPECT_EQ(trimmed(buf, kSat, 2, 5), "—");
  EXPECT_EQ(cells_text(buf, kDaemons, 2, 3), "  0");
  EXPECT_EQ(trimmed(buf, kMaint, 2, 10), "—");
  // With no anchor map, every ANCHOR cell reads "not in this build" in muted colour.
  EXPECT_EQ(trimmed(buf, kAnchor, 2, 21), "not in this build");
  EXPECT_EQ(buf.at(kAnchor, 2).fg, palette::kMuted);
  EXPECT_EQ(trimmed(buf, kIce, 2, 24), "not in this build");
  EXPECT_EQ(buf.at(kIce, 2).fg, palette::kMuted);
}

TEST(NodesTab, CountsHealthRttMaintenanceAndDaemonsPerRow) {
  Fixture f;
  // Both daemons are hosted on 0x20, so that row's DAEMONS cell reads 2.
  f.daemons.emplace(grivix::DaemonKey{"a", 1}, grivix::DaemonView{.name = "a", .host = 0x20});
  f.daemons.emplace(grivix::DaemonKey{"b", 2}, grivix::DaemonView{.name = "b", .host = 0x20});
  f.self_maint = 4;
  grivix::NodeView degraded = node(1, 42);
  degraded.maintenance = 1;
  grivix::NodeView gone = node(2);
  gone.maintenance = 4;
  grivix::NodeView unknown = node(0xFF);
  unknown.maintenance = 0xFF;
  // These rows cover health codes 1, 2 and 0xFF, and maintenance codes 1, 4 and 0xFF.
  const widgets::Buffer buf =
      f.draw({{kSelf, node()}, {0x20, degraded}, {0x30, gone}, {0x40, unknown}}, 1);
  // Every row counts as live. Only health 0 counts as healthy and only health 1 as degraded, so
  // the unreachable and unknown rows fall in neither count. Cursor 1 shows as "2/4".
  EXPECT_TRUE(find_in_row(buf, 0, "4 live · 1 healthy · 1 degraded    2/4")) << buf.row_text(0);
  EXPECT_EQ(trimmed(buf, kMaint, 2, 10), "failed");  // the self row takes the local state's code
  EXPECT_EQ(buf.at(kMaint, 2).fg, palette::kAlert);
  EXPECT_EQ(buf.at(1, 3).symbol(), "▶");
  EXPECT_EQ(trimmed(buf, kHealth, 3, 11), "Degraded");
  EXPECT_EQ(buf.at(kHealth, 3).fg, palette::kWarn);
  EXPECT_EQ(trimmed(buf, kRtt, 3, 7), "42ms");
  EXPECT_EQ(cells_text(buf, kDaemons, 3, 3), "  2");
  EXPECT_EQ(trimmed(buf, kMaint, 3, 10), "drain");
  EXPECT_EQ(buf.at(kMaint, 3).fg, palette::kInfo);
  EXPECT_EQ(trimmed(buf, kHealth, 4, 11), "Unreachable");
  EXPECT_EQ(buf.at(kHealth, 4).fg, palette::kAlert);
  EXPECT_EQ(trimmed(buf, kRtt, 4, 7), "—");
  EXPECT_EQ(trimmed(buf, kMaint, 4, 10), "failed");
  EXPECT_EQ(trimmed(buf, kHealth, 5, 11), "—");
  EXPECT_EQ(buf.at(kHealth, 5).fg, palette::kDim);
  EXPECT_EQ(trimmed(buf, kMaint, 5, 10), "—");
  EXPECT_EQ(trimmed(buf, kIce, 3, 24), "—");  // only the self row shows NAT traversal
}

TEST(NodesTab, UsagePercentagesAreCappedAndColouredByTheirRatio) {
  struct Case {
    std::optional<uint64_t> used, total;
    std::string text;
    widgets::Color color;
  };
  // In these cases a zero or absent figure gives a dash. Below 85 % is plain text, 85 to 94 % is
  // warn, and 95 % and up is alert. The text is capped at 999 %. kMax of kMax still reads 100 %,
  // and kMax / 2 of kMax truncates to 49 %.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const Case& c : {Case{5, 0, "—", palette::kDim}, Case{std::nullopt, 10, "—", palette::kDim},
                        Case{5, std::nullopt, "—", palette::kDim}, Case{84, 100, "84%", palette::kText},
                        Case{85, 100, "85%", palette::kWarn}, Case{94, 100, "94%", palette::kWarn},
                        Case{95, 100, "95%", palette::kAlert}, Case{300, 100, "300%", palette::kAlert},
                        Case{kMax, 1, "999%", palette::kAlert}, Case{kMax, kMax, "100%", palette::kAlert},
                        Case{kMax / 2, kMax, "49%", palette::kText}}) {
    const widgets::Span s = usage_percent_span(c.used, c.total);
    EXPECT_EQ(s.text, c.text) << c.text;
    EXPECT_EQ(s.style.fg, c.color) << c.text;
  }
  // Drawn in the MEM and DISK columns.
  Fixture f;
  grivix::NodeView n = node();
  // 30 of 10 reads 300 %, since only the 999 % cap applies. Disk {1, 0} has a zero total and shows
  // a dash.
  n.report->memory = {30, 10};
  n.report->disk = {1, 0};
  const widgets::Buffer buf = f.draw({{kSelf, n}}, 0);
  EXPECT_EQ(trimmed(buf, kMem, 2, 5), "300%");
  EXPECT_EQ(trimmed(buf, kDisk, 2, 5), "—");
  EXPECT_EQ(buf.at(kDisk, 2).fg, palette::kDim);
}

TEST(NodesTab, SaturationThresholds) {
  struct Case {
    float sat;
    std::string text;
    widgets::Color color;
  };
  Fixture f;
  // Below 0.5 is accent, from 0.5 is warn, and from 0.8 is alert. A NaN reading prints "nan" in
  // the alert colour.
  for (const Case& c : {Case{0.49f, "0.49", palette::kAccent}, Case{0.5f, "0.50", palette::kWarn},
                        Case{0.79f, "0.79", palette::kWarn}, Case{0.8f, "0.80", palette::kAlert},
                        Case{std::nanf(""), "nan", palette::kAlert}}) {
    grivix::NodeView n = node();
    n.report->sat = c.sat;
    const widgets::Buffer buf = f.draw({{kSelf, node()}, {0x9, n}}, 0);
    EXPECT_EQ(trimmed(buf, kSat, 3, 5), c.text);
    EXPECT_EQ(buf.at(kSat, 3).fg, c.color) << c.text;
  }
}

TEST(NodesTab, ThirtyRowsInTwelveLinesShowRowsTwelveToEighteenWithBothMarkers) {
  Fixture f;
  std::vector<NodeRow> rows{{kSelf, node()}};
  // The self row plus ids 0x100 onward, until the list holds 30 rows.
  for (uint64_t id = 0x100; rows.size() < 30; ++id) rows.emplace_back(id, node());
  const widgets::Buffer buf = f.draw(rows, 15, 160, 12);
  const std::string title = buf.row_text(0);
  EXPECT_NE(title.find("30 live · 30 healthy · 0 degraded    16/30    ▲ 12 more    ▼ 11 more"), std::string::npos)
      << title;
  for (uint16_t y = 2; y < 9; ++y) {
    EXPECT_EQ(trimmed(buf, kNode, y, 22), fmt::format("0x{:x}", rows[12 + y - 2].first)) << y;
  }
  EXPECT_EQ(trimmed(buf, 1, 9, 158), "");  // the two marker rows stay empty
  EXPECT_EQ(buf.at(1, 5).symbol(), "▶");   // row 15
  EXPECT_EQ(buf.at(kNode, 5).fg, palette::kTitle);
}

TEST(NodesTab, AShortAreaDrawsNoRowButBothMarkers) {
  Fixture f;
  std::vector<NodeRow> rows{{kSelf, node()}};
  for (uint64_t id = 0x100; rows.size() < 30; ++id) rows.emplace_back(id, node());
  // At 4 or 5 lines the window holds no row. The markers still count every row before the cursor
  // (15) and every row from it on (15).
  for (uint16_t h : {4, 5}) {
    const widgets::Buffer buf = f.draw(rows, 15, 160, h);
    EXPECT_NE(buf.row_text(0).find("16/30    ▲ 15 more    ▼ 15 more"), std::string::npos) << buf.row_text(0);
    for (uint16_t y = 2; y + 1 < h; ++y) EXPECT_EQ(trimmed(buf, 1, y, 158), "") << h;
  }
  // Three lines: no window, so no marker.
  const widgets::Buffer tiny = f.draw(rows, 15, 160, 3);
  EXPECT_EQ(tiny.row_text(0).find("more"), std::string::npos) << tiny.row_text(0);
}

TEST(NodesTab, ACursorBeyondTheLastRowMarksTheLastRow) {
  Fixture f;
  const widgets::Buffer buf = f.draw({{kSelf, node()}, {0x20, node()}, {0x30, node()}}, 9);
  EXPECT_TRUE(find_in_row(buf, 0, "3/3"));
  EXPECT_EQ(buf.at(1, 2).symbol(), " ");
  EXPECT_EQ(buf.at(1, 4).symbol(), "▶");
}

TEST(NodesTab, WithoutSelfTheLocalRowShowsItsOwnRttAndMaintenance) {
  Fixture f;
  // With show_self off, the local row uses its own RTT (7 ms) and its own maintenance code 2,
  // which reads "maint", not self_maint. Its ICE cell is a dash.
  f.show_self = false;
  f.self_maint = 4;
  grivix::NodeView n = node(0, 7);
  n.maintenance = 2;
  const widgets::Buffer buf = f.draw({{kSelf, n}}, 0);
  EXPECT_EQ(trimmed(buf, kRtt, 2, 7), "7ms");
  EXPECT_EQ(trimmed(buf, kMaint, 2, 10), "maint");
  EXPECT_EQ(trimmed(buf, kIce, 2, 24), "—");
}

TEST(NodesTab, PeerAddressText) {
  struct Case {
    AnchorRecord anchor;
    std::string text;
  };
  const Case cases[] = {
      {{"home", "stun.example:3478", "https://a/"}, "home stun stun.example:3478"},
      {{"home", std::nullopt, std::nullopt}, "home"},
      {{std::nullopt, std::nullopt, "https://anchor.example.net/"}, "anchor.example.net"},
      {{std::nullopt, std::nullopt, "http://192.0.2.1:443//"}, "192.0.2.1:443"},
      {{std::nullopt, std::nullopt, "https://https://x"}, "x"},
      {{std::nullopt, std::nullopt, "https://http://x"}, "x"},
      {{std::nullopt, std::nullopt, "http://https://x"}, "https://x"},
      {{std::nullopt, std::nullopt, "/"}, ""},
      {{std::nullopt, std::nullopt, std::nullopt}, "anchor (no address)"},
      {{std::nullopt, "198.51.100.7:3478", std::nullopt}, "anchor (no address) stun 198.51.100.7:3478"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_address_text(c.anchor), c.text) << c.text;
}

TEST(NodesTab, AnchorCellsAndTheColumnWidth) {
  Fixture f;
  f.anchors.emplace();
  // 40 letters plus ".example" make the 48-character host text this test measures.
  const std::string long_url = "https://" + std::string(40, 'a') + ".example/";
  (*f.anchors)[0x20] = AnchorRecord{std::nullopt, std::nullopt, long_url};
  const std::vector<NodeRow> rows{{kSelf, node()}, {0x20, node()}};
  // 200 columns leave 72 for ANCHOR; its longest text is 48 characters.
  const widgets::Buffer wide = f.draw(rows, 0, 200);
  EXPECT_EQ(trimmed(wide, kAnchor, 2, 48), "—");
  EXPECT_EQ(wide.at(kAnchor, 2).fg, palette::kDim);
  EXPECT_EQ(trimmed(wide, kAnchor, 3, 48), std::string(40, 'a') + ".example");
  EXPECT_EQ(wide.at(kAnchor, 3).fg, palette::kInfo);
  // The ICE header starts two blanks after the ANCHOR column, so its position shows that column's
  // width.
  EXPECT_TRUE(find_in_row(wide, 1, "ICE") == uint16_t{kAnchor + 48 + 2});
  // 160 columns leave 32: the column is cut there.
  const widgets::Buffer narrow = f.draw(rows, 0, 160);
  EXPECT_TRUE(find_in_row(narrow, 1, "ICE") == uint16_t{kAnchor + 32 + 2});
  // Short texts keep the 21-column minimum.
  (*f.anchors)[0x20] = AnchorRecord{"x", std::nullopt, std::nullopt};
  EXPECT_TRUE(find_in_row(f.draw(rows, 0, 200), 1, "ICE") == kIce);
}

TEST(NodesTab, NatTraversalStatus) {
  struct Case {
    RtcStatus rtc;
    std::string text;
    widgets::Color color;
  };
  // In these cases, a first field of 0 gives "no rtc driver" and 2 gives "not in this build".
  // Otherwise the third and second fields print as a ratio and a rounded percentage: 5/8 is 62.5
  // %, shown as 63 %. Pending is the second field minus the third, fourth and fifth, and it shows
  // only when above zero: 8 − 5 − 1 − 0 = 2, while 8 − 5 − 2 − 1 = 0 shows none.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, "no rtc driver", palette::kMuted},
      {{2, 8, 5, 1, 0}, "not in this build", palette::kMuted},
      {{1, 0, 0, 0, 0}, "no attempts", palette::kInfo},
      {{1, 8, 5, 1, 0}, "5/8 63% +2 pending", palette::kInfo},
      {{3, 8, 5, 2, 1}, "5/8 63%", palette::kInfo},
      {{4, 3, 1, 5, 9}, "1/3 33%", palette::kMuted},  // failures beyond the attempts leave none pending
      {{5, 1, 0, 0, 0}, "0/1 0% +1 pending", palette::kInfo},
  };
  for (const Case& c : cases) {
    const widgets::Span s = rtc_status_span(c.rtc);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.style.fg, c.color) << c.text;
  }
}

TEST(NodesTab, TinyAreasDrawWithinThemselves) {
  Fixture f;
  f.anchors.emplace();
  (*f.anchors)[kSelf] = AnchorRecord{"a very long anchor label indeed", std::nullopt, std::nullopt};
  std::vector<NodeRow> rows{{kSelf, node()}};
  for (uint64_t id = 0x100; rows.size() < 30; ++id) rows.emplace_back(id, node());
  for (const auto& [w, h] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 1}, {3, 2}, {12, 4}, {30, 10}}) {
    widgets::Buffer buf(widgets::Rect{0, 0, 40, 20});
    const NodeTableInputs inputs{f.daemons, f.anchors, f.rtc};
    render_nodes_table(buf, widgets::Rect{2, 3, w, h}, nodes_title(rows, 7), rows, 7, true, kSelf, 0, inputs);
    EXPECT_EQ(qel::test::drawn_outside(buf, widgets::Rect{2, 3, w, h}), std::nullopt) << w << "x" << h;
  }
}

TEST(NodesTab, TheTabDrawsTheLocalNodeWithThisHostsFiguresThenTheStateNodes) {
  qel::test::TempDir proc;
  // The first load average, 1.25, fills the CPU cell. Memory in use is MemTotal minus
  // MemAvailable, 1000 − 100 = 900 kB, which is 90 %. MemFree would have given 99 %.
  std::ofstream(proc / "loadavg") << "1.25 0.80 0.50 2/345 6789\n";
  std::ofstream(proc / "meminfo") << "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    100 kB\n";
  qel::test::ConsoleApp fixture;
  fixture.parts.proc_root = proc.path();
  App app = fixture.app();
  app.nodes_cursor = 2;
  widgets::Buffer buf(widgets::Rect{0, 0, 160, 10});
  render_nodes(app, buf, buf.area());
  EXPECT_TRUE(find_in_row(buf, 0, "NODES    3 live · 1 healthy · 0 degraded    3/3")) << buf.row_text(0);
  EXPECT_EQ(trimmed(buf, kNode, 2, 22), fmt::format("0x{:x}", qel::test::kConsoleNode));
  EXPECT_EQ(trimmed(buf, kRtt, 2, 7), "self");
  EXPECT_EQ(trimmed(buf, kCpu, 2, 5), "1.25");
  EXPECT_EQ(trimmed(buf, kMem, 2, 5), "90%");  // 900 of 1000 kB in use
  EXPECT_EQ(buf.at(kMem, 2).fg, palette::kWarn);
  EXPECT_EQ(trimmed(buf, kDisk, 2, 5), "—");  // the console holds no blob adapter
  EXPECT_EQ(trimmed(buf, kMaint, 2, 10), "—");
  EXPECT_EQ(trimmed(buf, kIce, 2, 24), "not in this build");
  // The state's nodes follow the local row: 0x10 hosts one daemon, and 0x20 hosts two.
  EXPECT_EQ(trimmed(buf, kNode, 3, 22), "0x10");
  EXPECT_EQ(cells_text(buf, kDaemons, 3, 3), "  1");
  EXPECT_EQ(trimmed(buf, kNode, 4, 22), "0x20");
  EXPECT_EQ(cells_text(buf, kDaemons, 4, 3), "  2");
  EXPECT_EQ(buf.at(1, 4).symbol(), "▶");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
