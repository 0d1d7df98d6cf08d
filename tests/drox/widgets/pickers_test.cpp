// The node and cluster pickers read back from the cell buffer: the list window around the cursor,
// the candidates' health and round-trip suffixes, the empty list, and the cluster rows.

#include "drox/src/widgets/pickers.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

using qel::test::find_in_row;

// The list lines of a picker box, trimmed of the border and trailing blanks.
std::vector<std::string> list_lines(const Buffer& buf, const Rect& box, uint16_t list_rows) {
  std::vector<std::string> out;
  // The list starts four rows below the box's top edge, below the top border and the three rows
  // under it.
  for (uint16_t y = box.y + 4; y < box.y + 4 + list_rows; ++y) {
    // Only the columns between the two side borders are read.
    std::string row = qel::test::cells_text(buf, box.x + 1, y, box.width - 2);
    // An all-blank row becomes "" because npos + 1 wraps to 0.
    row = row.substr(0, row.find_last_not_of(' ') + 1);
    out.push_back(row);
  }
  return out;
}

TEST(PickerWindow, KeepsTheCursorInView) {
  struct Case {
    uint64_t n, cursor, h, start, end;
  };
  // Each case is {count, cursor, height}, giving the window [start, end). The start is the cursor
  // minus half the height: 16 − 8 = 8, giving 8..24. The start is clamped at 0 (cursor 7) and at
  // count − height (cursor 39 gives 24..40). A cursor past the end behaves like the last index. An
  // empty list gives 0..0.
  const Case cases[] = {
      {40, 16, 16, 8, 24}, {40, 39, 16, 24, 40}, {40, 100, 16, 24, 40}, {40, 7, 16, 0, 16},
      {5, 3, 16, 0, 5},    {0, 0, 16, 0, 0},     {10, 9, 1, 9, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picker_window(c.n, c.cursor, c.h), std::make_pair(c.start, c.end)) << c.n << " " << c.cursor;
  }
}

TEST(PickNodeBox, FortyCandidatesWindowedAroundTheCursor) {
  // 64 × 22 on 80 × 24: column 8, row 1; the list is 16 lines (rows 5..20).
  Buffer buf(Rect{0, 0, 80, 24});
  std::vector<uint64_t> candidates;
  for (uint64_t i = 0; i < 40; ++i) candidates.push_back(0x100 + i);
  // The third field is the cursor, which is reassigned below.
  PickNodeModal picker{PickMode::Cutover, 0x7f, 16};
  render_pick_node(buf, buf.area(), picker, candidates, grivix::GrivixStateSnapshot{});
  const Rect box{8, 1, 64, 22};
  EXPECT_EQ(qel::test::cells_text(buf, 8, 1, 18), "┌ ❄ ICE  PICK NODE");
  EXPECT_EQ(buf.at(8, 1).fg, palette::kAlert);
  EXPECT_NE(buf.row_text(2).find("ICE  pick cutover target for chain.0x7f"), std::string::npos);
  EXPECT_NE(buf.row_text(3).find("│the chain's elected leader emits RequestPlacement → target on │"),
            std::string::npos);
  const auto lines = list_lines(buf, box, 16);
  // The cursor at index 16 gives the window 8..24, so the list shows 0x108 to 0x117, with the
  // marker on the ninth line (0x110).
  EXPECT_EQ(lines.front(), "  0x108");
  EXPECT_EQ(lines[8], "▶ 0x110");
  EXPECT_EQ(lines.back(), "  0x117");
  // Row 13 is list row 5 + 8. Column 9 holds the ▶ marker just inside the border, and the id
  // starts at column 11.
  EXPECT_EQ(buf.at(9, 13).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(9, 13).bold);
  EXPECT_EQ(buf.at(11, 13).fg, palette::kTitle) << "the cursor's id in title bold";
  // The row above the cursor shows its id in plain kText.
  EXPECT_EQ(buf.at(11, 12).fg, palette::kText);
  EXPECT_NE(buf.row_text(21).find("[j/k] cursor    [Enter] select    [Esc] cancel"), std::string::npos);

  // A cursor of 1000 is treated as index 39, giving the window 24..40 (0x118 to 0x127).
  picker.cursor = 1000;  // beyond the last: the last candidate is marked
  render_pick_node(buf, buf.area(), picker, candidates, grivix::GrivixStateSnapshot{});
  const auto end = list_lines(buf, box, 16);
  EXPECT_EQ(end.front(), "  0x118");
  EXPECT_EQ(end.back(), "▶ 0x127");
}

TEST(PickNodeBox, HealthAndRoundTripSuffixes) {
  grivix::GrivixStateSnapshot state;
  // Health 0, 1 and 2 show as Healthy, Degraded and Unreachable, and 3 shows as "—". RTT appears
  // only when rtt_ms is set. 0x5 is not in the snapshot, so it gets no suffix.
  state.nodes[0xa96f] = grivix::NodeView{.rtt_ms = 12, .report = std::nullopt, .health = 0};
  state.nodes[0x2] = grivix::NodeView{.rtt_ms = std::nullopt, .report = std::nullopt, .health = 1};
  state.nodes[0x3] = grivix::NodeView{.rtt_ms = 7, .report = std::nullopt, .health = 2};
  state.nodes[0x4] = grivix::NodeView{.rtt_ms = std::nullopt, .report = std::nullopt, .health = 3};
  const std::vector<uint64_t> candidates = {0xa96f, 0x2, 0x3, 0x4, 0x5};
  Buffer buf(Rect{0, 0, 80, 24});
  render_pick_node(buf, buf.area(), PickNodeModal{PickMode::Evict, 0x9, 0}, candidates, state);
  EXPECT_NE(buf.row_text(2).find("ICE  pick holder to evict on chain.0x9"), std::string::npos);
  // The description is cut at the box's right border.
  EXPECT_NE(buf.row_text(3).find("│the picked holder drops its replica; the chain falls under des│"),
            std::string::npos);
  const auto lines = list_lines(buf, Rect{8, 1, 64, 22}, 5);
  EXPECT_EQ(lines, (std::vector<std::string>{"▶ 0xa96f.main-stage · Healthy  RTT 12ms", "  0x2 · Degraded",
                                             "  0x3 · Unreachable  RTT 7ms", "  0x4 · —", "  0x5"}));
  // The health word takes its tone from the health value, while the RTT and the name suffix are
  // muted.
  const uint16_t healthy = *find_in_row(buf, 5, "Healthy");
  EXPECT_EQ(buf.at(healthy, 5).fg, palette::kAccent);
  EXPECT_EQ(buf.at(*find_in_row(buf, 5, "RTT"), 5).fg, palette::kMuted);
  EXPECT_EQ(buf.at(*find_in_row(buf, 5, "main-stage"), 5).fg, palette::kMuted);
  EXPECT_EQ(buf.at(*find_in_row(buf, 6, "Degraded"), 6).fg, palette::kWarn);
  EXPECT_EQ(buf.at(*find_in_row(buf, 7, "Unreachable"), 7).fg, palette::kAlert);
  EXPECT_EQ(buf.at(*find_in_row(buf, 8, "—"), 8).fg, palette::kDim);
}

TEST(PickNodeBox, NoCandidates) {
  Buffer buf(Rect{0, 0, 80, 24});
  render_pick_node(buf, buf.area(), PickNodeModal{PickMode::Evict, 0x9, 0}, {}, grivix::GrivixStateSnapshot{});
  // An empty candidate list puts a muted notice on the first list row.
  const uint16_t x = *find_in_row(buf, 5, "no peers to pick from");
  // Column 9 is the first column inside the left border, so the notice is left-aligned.
  EXPECT_EQ(x, 9) << "left-aligned";
  EXPECT_EQ(buf.at(x, 5).fg, palette::kMuted);
}

TEST(ClusterPickerBox, LocalThenTheBookmarks) {
  // 64 × 20 on 80 × 24: column 8, row 2; the list is rows 6..19.
  const std::vector<Bookmark> rows = {{"prod", "10.0.0.1:7000", std::nullopt, true},
                                      {"lab", "127.0.0.1:9", "me", false}};
  Buffer buf(Rect{0, 0, 80, 24});
  // Row 0 of the list is always local, so cursor 1 lands on the first bookmark, prod.
  render_cluster_picker(buf, buf.area(), rows, "local", 1);
  EXPECT_EQ(qel::test::cells_text(buf, 8, 2, 12), "┌ : CLUSTER ");
  EXPECT_EQ(buf.at(8, 2).fg, palette::kAccent);
  EXPECT_EQ(buf.at(12, 2).fg, palette::kTitle);
  EXPECT_NE(buf.row_text(3).find("pick a cluster context"), std::string::npos);
  EXPECT_NE(buf.row_text(4).find("edit `bookmarks.toml` to add / remove / pin entries"), std::string::npos);
  const auto lines = list_lines(buf, Rect{8, 2, 64, 20}, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"  local    in-process Grivix runtime    ◀ active",
                                             "▶ prod  📌    10.0.0.1:7000", "  lab    127.0.0.1:9"}));
  // Both the "◀ active" marker and the pin are drawn in kWarn.
  EXPECT_EQ(buf.at(*find_in_row(buf, 6, "◀ active"), 6).fg, palette::kWarn);
  EXPECT_EQ(buf.at(*find_in_row(buf, 7, "📌"), 7).fg, palette::kWarn);
  EXPECT_EQ(buf.at(*find_in_row(buf, 7, "prod"), 7).fg, palette::kTitle);
  EXPECT_EQ(buf.at(*find_in_row(buf, 8, "lab"), 8).fg, palette::kText);
  EXPECT_EQ(buf.at(*find_in_row(buf, 8, "127"), 8).fg, palette::kMuted);

  // The active cluster is a bookmark: every bookmark of that name is marked, local is not.
  const std::vector<Bookmark> twins = {{"lab", "a", std::nullopt, false}, {"lab", "b", std::nullopt, false}};
  // Cursor 0 marks local, and both bookmarks named "lab" carry the active marker.
  render_cluster_picker(buf, buf.area(), twins, "lab", 0);
  const auto marked = list_lines(buf, Rect{8, 2, 64, 20}, 3);
  EXPECT_EQ(marked, (std::vector<std::string>{"▶ local    in-process Grivix runtime", "  lab    a    ◀ active",
                                              "  lab    b    ◀ active"}));
}

TEST(ClusterPickerBox, NoBookmarksShowsOnlyLocal) {
  Buffer buf(Rect{0, 0, 80, 24});
  // The cursor 5 is past the only row, so local takes the marker. The second list row stays blank.
  render_cluster_picker(buf, buf.area(), {}, "local", 5);
  const auto lines = list_lines(buf, Rect{8, 2, 64, 20}, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"▶ local    in-process Grivix runtime    ◀ active", ""}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
