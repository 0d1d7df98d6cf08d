// The node page: the capability tree and its lines, the heights of its blocks, and the page read
// back from the cell buffer (summary figures and their thresholds, the DATAFORT block, the
// PLACEMENT lists with their cursor and "more" lines, the footer).

#include "drox/src/app.hpp"
#include "drox/src/tabs/node_page.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"
#include "tests/support/console_app.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_anywhere;
using qel::test::find_in_row;

// Joins a line's span texts so tree lines compare as plain strings, with styles dropped.
std::string line_text(const widgets::Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  return s;
}

// Builds the tree from the tags, renders its lines and keeps only their text.
std::vector<std::string> tree_texts(const std::set<std::string>& caps) {
  std::vector<std::string> out;
  for (const widgets::Line& l : caps_tree_lines(caps_tree(caps))) out.push_back(line_text(l));
  return out;
}

TEST(NodePageCaps, TheTreeMergesSegmentsAndFoldsSingleChains) {
  // Every line starts six columns in, and each level of depth adds two. The leaf chain "model.x.y"
  // folds into one line. "tool" branches, so it prints "tool." and its children "a" and "b" sit
  // two columns deeper.
  EXPECT_EQ(tree_texts({"gpu:present", "model.x.y", "tool.a", "tool.b"}),
            (std::vector<std::string>{"      gpu:present", "      model.x.y", "      tool.", "        a", "        b"}));
  // The line count matches the lines rendered for the same tags, which is 5 here.
  EXPECT_EQ(caps_tree_line_count(caps_tree({"gpu:present", "model.x.y", "tool.a", "tool.b"})), 5u);
  // A chain that branches further down: each level that branches takes its own line.
  EXPECT_EQ(tree_texts({"a.b.c", "a.b.d", "a.e"}),
            (std::vector<std::string>{"      a.", "        b.", "          c", "          d", "        e"}));
  // x has only y below it, yet x and y each take a line because y branches. In these cases,
  // folding happens only on a chain that ends in a single leaf.
  EXPECT_EQ(tree_texts({"x.y.c", "x.y.d"}),
            (std::vector<std::string>{"      x.", "        y.", "          c", "          d"}));
  // Empty segments add nothing; a tag of dots adds no node; byte order puts ".c" first.
  EXPECT_EQ(tree_texts({"a..b", ".c", "d.", "...", ""}), (std::vector<std::string>{"      c", "      a.b", "      d"}));
  EXPECT_TRUE(caps_tree({"...", ""}).empty());
  // A tag that is a prefix of another: the shorter one's node has a child, so it branches no line.
  EXPECT_EQ(tree_texts({"grivix", "grivix.health"}), (std::vector<std::string>{"      grivix.health"}));
  const auto lines = caps_tree_lines(caps_tree({"tool.a", "tool.b"}));
  // The indent span is dim. A branching node like "tool." takes the info colour, and a leaf like
  // "a" takes plain text.
  EXPECT_EQ(lines[0].spans[0].style, palette::dim);
  EXPECT_EQ(lines[0].spans[1].style.fg, palette::kInfo);
  EXPECT_EQ(lines[1].spans[1].style, palette::text);
}

// Reading the cases: the top is 12 lines for zero or one tag, otherwise tags + 11. The DATAFORT
// block is 3 lines, plus 5 with a greedy profile, plus one per adapter when local, capped at 14.
// PLACEMENT takes what is left after the 2-line footer. As the height drops, the top shrinks
// first, then PLACEMENT.
TEST(NodePageLayout, BlockHeights) {
  struct Case {
    uint16_t height;
    size_t caps;
    std::optional<NodeDatafortView> df;
    NodePageHeights want;
  };
  NodeDatafortView remote;
  NodeDatafortView greedy;
  greedy.greedy = GreedyProfile{};
  NodeDatafortView local;
  local.is_local = true;
  local.adapters.resize(2);
  NodeDatafortView crowded = local;
  crowded.adapters.resize(20);
  crowded.greedy = GreedyProfile{};
  NodeDatafortView remote_with_adapters = remote;
  // Adapters are counted only for a local view, so this remote view keeps 3 lines.
  remote_with_adapters.adapters.resize(3);  // a remote view lists none
  const Case cases[] = {
      {40, 0, std::nullopt, {12, 0, 26, 2}},         // no tags: a 12-line top
      {40, 1, std::nullopt, {12, 0, 26, 2}},         // one tag: still 12
      {40, 5, std::nullopt, {16, 0, 22, 2}},         // caps + 11
      {40, 0, remote, {12, 3, 23, 2}},               // remote without greedy: 3 lines
      {40, 0, greedy, {12, 8, 18, 2}},               // greedy: 3 + 5
      {40, 0, local, {12, 5, 21, 2}},                // local: one line per adapter
      {40, 0, crowded, {12, 14, 12, 2}},             // at most 14
      {40, 0, remote_with_adapters, {12, 3, 23, 2}},
      {10, 0, std::nullopt, {2, 0, 6, 2}},           // the top shrinks first
      {13, 0, remote, {2, 3, 6, 2}},
      {5, 0, std::nullopt, {0, 0, 3, 2}},
      {1, 0, remote, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const NodePageHeights h = node_page_heights(c.height, c.caps, c.df);
    EXPECT_EQ(h, c.want) << c.height << " " << c.caps << ": " << h.top << " " << h.datafort << " " << h.placement
                         << " " << h.footer;
  }
}

// A NodeView whose report holds only the given tags; every other field keeps its default.
grivix::NodeView page_node(std::set<std::string> caps = {}) {
  grivix::NodeView v;
  v.report = grivix::NodeReport{};
  v.report->caps = std::move(caps);
  return v;
}

// The default area is 120 columns by 40 lines, and no DATAFORT view is passed unless the test
// gives one.
widgets::Buffer draw_page(const NodePage& page, const grivix::GrivixStateSnapshot& state,
                          const std::optional<NodeDatafortView>& df = std::nullopt, uint16_t w = 120,
                          uint16_t h = 40) {
  widgets::Buffer buf(widgets::Rect{0, 0, w, h});
  render_node_page_view(buf, buf.area(), page, state, df);
  return buf;
}

// Reads a whole row when w is 0, otherwise w cells from x, then strips trailing blanks. An
// all-blank slice gives npos + 1 = 0, so the result is "".
std::string trimmed_row(const widgets::Buffer& buf, uint16_t y, uint16_t x = 0, uint16_t w = 0) {
  std::string s = w == 0 ? buf.row_text(y) : qel::test::cells_text(buf, x, y, w);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(NodePage, SummaryFiguresAndAnEmptyCapabilityList) {
  NodePage page;
  page.id = 0x20;
  page.label = "alpha";
  // Health 1 reads "Degraded" in warn colour. Maintenance 4 reads "DRAIN-FAILED" in the info
  // colour.
  page.record.health = 1;
  page.record.rtt_ms = 12;
  page.record.maintenance = 4;
  page.record.report = grivix::NodeReport{};
  page.record.report->version = "0.36.1";
  page.record.report->fork_of = 0xbeef;
  page.record.report->cpu_1m = 1.0;
  // memory {900, 1000} is 90 %. disk {5, 0} has a zero total, so it draws a dash. sat 1.7 is above
  // 1 and fills its whole bar.
  page.record.report->memory = {900, 1000};
  page.record.report->disk = {5, 0};
  page.record.report->sat = 1.7f;
  const widgets::Buffer buf = draw_page(page, {});
  EXPECT_TRUE(find_in_row(buf, 0, "▶ NODE    0x20.alpha    ● Degraded")) << buf.row_text(0);
  EXPECT_EQ(buf.at(0, 0).fg, palette::kAccent);  // the summary's border
  EXPECT_EQ(buf.at(0, 11).symbol(), "└");        // 12 lines high
  const uint16_t id = *find_in_row(buf, 0, "0x20.alpha");
  EXPECT_EQ(buf.at(id, 0).fg, palette::kText);
  EXPECT_TRUE(buf.at(id, 0).bold);
  const uint16_t word = *find_in_row(buf, 0, "Degraded");
  EXPECT_EQ(buf.at(word, 0).fg, palette::kWarn);

  // The left column runs 53 cells from x = 1. Labels are dim from x = 3, and values start at x =
  // 13.
  EXPECT_EQ(trimmed_row(buf, 1, 1, 53), "  health    Degraded");
  EXPECT_EQ(buf.at(3, 1).fg, palette::kDim);
  EXPECT_EQ(buf.at(13, 1).fg, palette::kWarn);
  EXPECT_EQ(trimmed_row(buf, 2, 1, 53), "  rtt       12 ms");
  EXPECT_EQ(trimmed_row(buf, 3, 1, 53), "  maint     DRAIN-FAILED");
  EXPECT_EQ(buf.at(13, 3).fg, palette::kInfo);
  EXPECT_EQ(trimmed_row(buf, 4, 1, 53), "  version   0.36.1");
  EXPECT_EQ(trimmed_row(buf, 5, 1, 53), "  fork_of   0xbeef");

  // The right column starts at 45 % of the 118 inner columns.
  EXPECT_EQ(trimmed_row(buf, 1, 54, 65), "  cpu_1m    1.00");
  EXPECT_EQ(buf.at(66, 1).fg, palette::kWarn);
  // The 16-cell bar fills 14 cells for 90 % (14.4 truncated). The percentage field from 84 keeps
  // the warn colour, and the byte figures from 90 are muted.
  EXPECT_EQ(trimmed_row(buf, 2, 54, 65), "  memory    ━━━━━━━━━━━━━━··   90%  900 B / 1000 B");
  EXPECT_EQ(buf.at(66, 2).fg, palette::kWarn);
  EXPECT_EQ(buf.at(84, 2).fg, palette::kWarn);
  EXPECT_EQ(buf.at(90, 2).fg, palette::kMuted);
  EXPECT_EQ(trimmed_row(buf, 3, 54, 65), "  disk      —");
  // A saturation of 1.70 caps the bar at all 16 cells, while the value prints as given.
  EXPECT_EQ(trimmed_row(buf, 4, 54, 65), "  sat       ━━━━━━━━━━━━━━━━  1.70");
  EXPECT_EQ(buf.at(66, 4).fg, palette::kAlert);
  EXPECT_EQ(buf.at(84, 4).fg, palette::kAlert);

  EXPECT_EQ(trimmed_row(buf, 8, 1, 118), "  caps");
  EXPECT_EQ(trimmed_row(buf, 9, 1, 118), "      —");
  EXPECT_EQ(buf.at(7, 9).fg, palette::kDim);
  // The footer.
  EXPECT_EQ(trimmed_row(buf, 38), "[Esc] back");
  EXPECT_TRUE(buf.at(0, 38).bold);
  EXPECT_EQ(buf.at(6, 38).fg, palette::kMuted);
}

TEST(NodePage, ThresholdsOfCpuAndSaturation) {
  struct Case {
    std::optional<double> cpu;
    std::optional<float> sat;
    std::string cpu_text, sat_text;
    widgets::Color cpu_color, bar_color, value_color;
  };
  // In these cases, CPU below 1 is accent, from 1 is warn, at 2 is alert, and absent is dim.
  // Saturation fills its 16 cells by truncation: 0.5 gives 8, 0.85 gives 13, 0.95 gives 15. A
  // negative reading fills none but still prints its value.
  const Case cases[] = {
      {0.99, 0.5f, "0.99", "━━━━━━━━········  0.50", palette::kAccent, palette::kTitle, palette::kText},
      {1.0, 0.85f, "1.00", "━━━━━━━━━━━━━···  0.85", palette::kWarn, palette::kWarn, palette::kWarn},
      {2.0, 0.95f, "2.00", "━━━━━━━━━━━━━━━·  0.95", palette::kAlert, palette::kAlert, palette::kAlert},
      {std::nullopt, -0.2f, "—", "················  -0.20", palette::kDim, palette::kTitle, palette::kText},
      {std::nullopt, std::nullopt, "—", "—", palette::kDim, palette::kDim, palette::kDim},
  };
  for (const Case& c : cases) {
    NodePage page;
    page.record = page_node();
    page.record.report->cpu_1m = c.cpu;
    page.record.report->sat = c.sat;
    const widgets::Buffer buf = draw_page(page, {});
    EXPECT_EQ(trimmed_row(buf, 1, 66, 40), c.cpu_text);
    EXPECT_EQ(buf.at(66, 1).fg, c.cpu_color) << c.cpu_text;
    EXPECT_EQ(trimmed_row(buf, 4, 66, 40), c.sat_text);
    EXPECT_EQ(buf.at(66, 4).fg, c.bar_color) << c.sat_text;
    // An absent saturation draws a single dash, so there is no value cell at 84 to check.
    if (c.sat) {
      EXPECT_EQ(buf.at(84, 4).fg, c.value_color) << c.sat_text;
    }
  }
}

TEST(NodePage, CapabilityTreeFillsTheTopBlock) {
  NodePage page;
  page.id = 0x30;
  page.record = page_node({"gpu:present", "model.x.y", "tool.a", "tool.b"});
  const widgets::Buffer buf = draw_page(page, {});
  // Without a label the title shows the bare id, and with no health set it shows a dot and a dash.
  EXPECT_TRUE(find_in_row(buf, 0, "▶ NODE    0x30    · —")) << buf.row_text(0);
  EXPECT_EQ(trimmed_row(buf, 9, 1, 118), "      gpu:present");
  EXPECT_EQ(trimmed_row(buf, 11, 1, 118), "      tool.");
  EXPECT_EQ(buf.at(7, 11).fg, palette::kInfo);
  EXPECT_EQ(trimmed_row(buf, 13, 1, 118), "        b");
  EXPECT_EQ(buf.at(0, 15).symbol(), "└");  // 5 lines + 11
}

TEST(NodePage, PlacementListsTheHostedDaemonsAndTheChainsHeld) {
  grivix::GrivixStateSnapshot state;
  for (uint64_t id = 1; id <= 30; ++id) {
    // Only even ids are hosted on 0x20, which gives 15 daemons (0x2 to 0x1e). Odd ids go to 0x99.
    state.daemons.emplace(grivix::DaemonKey{"cam", id}, qel::test::console_daemon("cam", id % 2 == 0 ? 0x20 : 0x99));
  }
  // All 30 chains list 0x20 among their holders. Chain 99 lists only 0x10, so it is not counted.
  for (uint64_t id = 1; id <= 30; ++id) state.chains[id] = grivix::ChainView{std::nullopt, {0x10, 0x20}, std::nullopt};
  state.chains[99] = grivix::ChainView{std::nullopt, {0x10}, std::nullopt};
  NodePage page;
  page.id = 0x20;
  page.record = page_node();
  page.cursor = 99;  // beyond the list: the last daemon is marked
  const widgets::Buffer buf = draw_page(page, state, std::nullopt, 120, 30);
  // Top 12 lines, PLACEMENT 16 (14 inside), footer 2.
  EXPECT_TRUE(find_in_row(buf, 12, "▶ PLACEMENT    15 daemons · 30 chains held")) << buf.row_text(12);
  // The PLACEMENT inside splits into a 59-cell left half (x = 1 to 59), a border-coloured divider
  // at 60, and the right half from 61.
  EXPECT_EQ(trimmed_row(buf, 13, 1, 59), "  DAEMONS");
  EXPECT_EQ(buf.at(60, 13).symbol(), "│");
  EXPECT_EQ(buf.at(60, 13).fg, palette::kBorder);
  // 15 daemons in 13 lines with the cursor on the last: "▲ 3 more", then rows 3 … 14.
  EXPECT_EQ(trimmed_row(buf, 14, 1, 59), "    ▲ 3 more");
  // One heading line leaves 13 for daemons. With the cursor on the last of 15, the up marker takes
  // one line and the last 12 daemons fill the rest. The first 3 (ids 0x2, 0x4, 0x6) are counted,
  // so listing starts at 0x8.
  EXPECT_EQ(trimmed_row(buf, 15, 1, 59), "    · daemon.0x8  cam");
  EXPECT_EQ(buf.at(5, 15).fg, palette::kTitle);
  EXPECT_EQ(buf.at(7, 15).fg, palette::kInfo);
  EXPECT_EQ(trimmed_row(buf, 26, 1, 59), "  ▶ daemon.0x1e  cam");
  EXPECT_EQ(buf.at(5, 26).fg, palette::kTitle);  // the id starts two columns further left, bold
  EXPECT_TRUE(buf.at(5, 26).bold);
  // 30 chains in 14 lines: 12 listed, then the rest counted.
  EXPECT_EQ(trimmed_row(buf, 13, 61, 58), "  CHAINS HELD");
  EXPECT_EQ(trimmed_row(buf, 14, 61, 58), "    · chain.0x1");
  EXPECT_EQ(buf.at(67, 14).fg, palette::kText);
  EXPECT_EQ(trimmed_row(buf, 25, 61, 58), "    · chain.0xc");
  // Thirteen lines lie below the heading. Since 30 chains don't fit, 12 are listed and the last
  // line counts the other 18.
  EXPECT_EQ(trimmed_row(buf, 26, 61, 58), "    + 18 more");
  EXPECT_EQ(buf.at(65, 26).fg, palette::kMuted);

  // The cursor inside the window; no chain and no daemon on another node.
  page.cursor = 0;
  const widgets::Buffer first = draw_page(page, state, std::nullopt, 120, 30);
  // With the cursor at 0, the window starts at the first daemon. The down marker counts the 3
  // daemons that fall below the 12 listed.
  EXPECT_EQ(trimmed_row(first, 14, 1, 59), "  ▶ daemon.0x2  cam");
  EXPECT_EQ(trimmed_row(first, 26, 1, 59), "    ▼ 3 more");
  // Node 0x55 hosts no daemon and appears in no chain, so both lists say "none".
  page.id = 0x55;
  const widgets::Buffer none = draw_page(page, state, std::nullopt, 120, 30);
  EXPECT_TRUE(find_in_row(none, 12, "0 daemons · 0 chains held"));
  EXPECT_EQ(trimmed_row(none, 14, 1, 59), "    none");
  EXPECT_EQ(trimmed_row(none, 14, 61, 58), "    none");
}

TEST(NodePage, ChainsThatJustFitAreAllListed) {
  grivix::GrivixStateSnapshot state;
  for (uint64_t id = 1; id <= 13; ++id) state.chains[id] = grivix::ChainView{std::nullopt, {0x20}, std::nullopt};
  NodePage page;
  page.id = 0x20;
  page.record = page_node();
  const widgets::Buffer buf = draw_page(page, state, std::nullopt, 120, 30);
  EXPECT_EQ(trimmed_row(buf, 26, 61, 58), "    · chain.0xd");
  // One more chain means 14 no longer fit in 13 lines, so the last line becomes "+ 2 more"
  // covering chains 13 and 14.
  state.chains[14] = state.chains[1];
  const widgets::Buffer over = draw_page(page, state, std::nullopt, 120, 30);
  EXPECT_EQ(trimmed_row(over, 26, 61, 58), "    + 2 more");
}

TEST(NodePage, DatafortBlocks) {
  NodePage page;
  page.id = 0x20;
  page.record = page_node({"dataforts.blob.storage", "dataforts.x", "greedy.cache", "gpu"});
  NodeDatafortView remote;
  remote.disk_used = 96;
  remote.disk_total = 100;
  // Remote without greedy: 3 lines, the disk line alone is visible.
  const widgets::Buffer buf = draw_page(page, {}, remote);
  const uint16_t top = 5 + 11;  // 5 caps lines: "dataforts." with its two, "gpu", "greedy.cache"
  EXPECT_TRUE(find_in_row(buf, top, "▶ DATAFORT    remote    overflow    off")) << buf.row_text(top);
  // Remote without greedy gives 3 lines: the title, the disk line and the bottom border. 96 %
  // fills 15 of 16 cells (15.36 truncated) in the alert colour.
  EXPECT_EQ(trimmed_row(buf, top + 1, 1, 118), "  disk      ━━━━━━━━━━━━━━━·   96%  96 B / 100 B");
  EXPECT_EQ(buf.at(13, top + 1).fg, palette::kAlert);
  EXPECT_EQ(buf.at(0, top + 2).symbol(), "└");
  // With room, the remote caps line follows; the greedy lines after it.
  remote.greedy = GreedyProfile{};
  remote.greedy->scopes = {"region:eu-west", "intent:sensor"};
  remote.greedy->proximity_max_rtt_ms = 200;
  remote.greedy->total_cap = 4294967296ull;
  remote.greedy->bandwidth_budget = 125000000;
  remote.greedy->bandwidth_share = 0.25f;
  remote.overflow_active = true;
  // With a greedy profile there is room for the caps line and the greedy lines. The caps line
  // joins the storage tags with " · " and leaves "gpu" out.
  const widgets::Buffer g = draw_page(page, {}, remote);
  EXPECT_TRUE(find_in_row(g, top, "remote    overflow    ACTIVE"));
  EXPECT_EQ(trimmed_row(g, top + 2, 1, 118),
            "  caps      dataforts.blob.storage  ·  dataforts.x  ·  greedy.cache");
  EXPECT_EQ(trimmed_row(g, top + 3, 1, 118), "  greedy");
  EXPECT_EQ(trimmed_row(g, top + 4, 1, 118), "    scopes        region:eu-west · intent:sensor");
  EXPECT_EQ(trimmed_row(g, top + 5, 1, 118), "    rtt_max       200 ms    cap_total    4.0 GB");
  // 125000000 B/s divided by 1048576 is 119.2, printed as MB/s, and the 0.25 share shows as 25 %.
  // The cap of 4294967296 bytes prints as 4.0 GB.
  EXPECT_EQ(trimmed_row(g, top + 6, 1, 118), "    bandwidth    25% of 119.2 MB/s");
  // Local: adapters, or the dash without any; absent disk figures.
  NodeDatafortView local;
  local.is_local = true;
  local.overflow_enabled = true;
  // 50 lines give the local block room for every adapter line.
  const widgets::Buffer l = draw_page(page, {}, local, 120, 50);
  EXPECT_TRUE(find_in_row(l, top, "▶ DATAFORT    local    overflow    enabled"));
  // Absent disk figures draw an empty bar, "0%" and a dash instead of byte counts.
  EXPECT_EQ(trimmed_row(l, top + 1, 1, 118), "  disk      ················    0%  —");
  local.adapters.push_back(NodeDatafortAdapter{"disk-a", 50, 100, true, false});
  local.adapters.push_back(NodeDatafortAdapter{"disk-b", 0, 0, false, false});
  const widgets::Buffer a = draw_page(page, {}, local, 120, 50);
  // Adapter bars are 12 cells, so 50 % fills 6. A zero total prints "0%" and "0 B / 0 B" instead
  // of a dash, and the last field reads "enabled" or "off".
  EXPECT_EQ(trimmed_row(a, top + 2, 1, 118), "  disk-a      ━━━━━━······  50%  50 B / 100 B  enabled");
  EXPECT_EQ(trimmed_row(a, top + 3, 1, 118), "  disk-b      ············   0%  0 B / 0 B  off");
}

TEST(NodePage, TinyAreasDrawWithinThemselves) {
  grivix::GrivixStateSnapshot state;
  for (uint64_t id = 1; id <= 5; ++id) {
    state.daemons.emplace(grivix::DaemonKey{"d", id}, qel::test::console_daemon("d", 0x20));
    state.chains[id] = grivix::ChainView{std::nullopt, {0x20}, std::nullopt};
  }
  NodePage page;
  page.id = 0x20;
  page.record = page_node({"dataforts.blob.storage", "a.b", "a.c"});
  NodeDatafortView df;
  df.greedy = GreedyProfile{};
  // Each area sits at (2, 3) inside a 40 by 20 buffer. The check requires that nothing is drawn
  // outside it, even for a zero-sized area.
  for (const auto& [w, h] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 1}, {3, 2}, {12, 9}, {30, 14}}) {
    widgets::Buffer buf(widgets::Rect{0, 0, 40, 20});
    render_node_page_view(buf, widgets::Rect{2, 3, w, h}, page, state, df);
    EXPECT_EQ(qel::test::drawn_outside(buf, widgets::Rect{2, 3, w, h}), std::nullopt) << w << "x" << h;
  }
}

TEST(NodePage, TheAppDrawsTheLocalNodesPageWithItsDatafortBlock) {
  qel::test::ConsoleApp fixture;
  App app = fixture.app();
  app.open_node_page(qel::test::kConsoleNode, std::string("local"));
  ASSERT_TRUE(app.node_page);
  widgets::Buffer buf(widgets::Rect{0, 0, 120, 40});
  render_node_page(app, buf, buf.area());
  EXPECT_TRUE(find_in_row(buf, 0, fmt::format("NODE    0x{:x}.local    ● Healthy", qel::test::kConsoleNode)));
  EXPECT_TRUE(find_anywhere(buf, "      compute.daemon"));
  EXPECT_TRUE(find_anywhere(buf, "▶ DATAFORT    local    overflow    off"));
  EXPECT_TRUE(find_anywhere(buf, "PLACEMENT    0 daemons · 0 chains held"));

  // A remote storage node: its current figures from the state copy.
  app.open_node_page(0x20, std::nullopt);
  ASSERT_TRUE(app.node_page);
  // The view is built from the page, the state and the local id. For 0x20 it is remote and has no
  // greedy profile.
  const auto df = node_datafort_view(*app.node_page, app.state(), app.local_node_id);
  ASSERT_TRUE(df);
  EXPECT_FALSE(df->is_local);
  EXPECT_FALSE(df->greedy);
  widgets::Buffer remote(widgets::Rect{0, 0, 120, 40});
  render_node_page(app, remote, remote.area());
  EXPECT_TRUE(find_in_row(remote, 0, "NODE    0x20.alpha    · —")) << remote.row_text(0);
  EXPECT_TRUE(find_anywhere(remote, "▶ DATAFORT    remote"));
  EXPECT_TRUE(find_anywhere(remote, "PLACEMENT    2 daemons · 1 chains held"));
  EXPECT_TRUE(find_anywhere(remote, "daemon.0x7  web#replica"));
  // A node without storage tags has no DATAFORT block.
  app.open_node_page(0x10, std::nullopt);
  // Node 0x10 carries no storage tags, so no DATAFORT view is built.
  EXPECT_FALSE(node_datafort_view(*app.node_page, app.state(), app.local_node_id));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
