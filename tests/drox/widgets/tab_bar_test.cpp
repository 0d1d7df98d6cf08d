// The tab bar read back from the cell buffer: the entries, the active one, and the window of
// entries with its markers when the bar is narrower than all of them.

#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/tab_bar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

std::string bar_row(std::string row) { return row.substr(0, row.find_last_not_of(' ') + 1); }

// The bar alone, `width` columns wide.
Buffer bar(Tab tab, uint16_t width) {
  Buffer buf(Rect{0, 0, width, 1});
  render_line(buf, buf.area(), tab_bar_line(tab, width));
  return buf;
}

TEST(TabBar, TheWindowByWidthAndCurrentTab) {
  struct Case {
    uint16_t width;
    Tab tab;
    std::string text;
  };
  for (const Case& c : {
           Case{193, Tab::QelMap,
                "[1] QEL.MAP [2] NODES [3] DAEMONS [4] GROUPS [5] DATAFORTS [6] QRPC [7] BLOBS [8] MIGRATIONS "
                "[9] CHAINS [0] LOGS [H] SUBNETS [V] GATEWAYS [B] AGGREGATORS [U] AUDIT"},
           Case{73, Tab::Nodes, "[1] QEL.MAP [2] NODES [3] DAEMONS [4] GROUPS [5] DATAFORTS [6] QRPC +8"},
           Case{38, Tab::Nodes, "<1 [2] NODES [3] DAEMONS +11"},
           Case{38, Tab::Audit, "<12 [B] AGGREGATORS [U] AUDIT"},
           Case{13, Tab::Aggregators, "<12 [B] AGGRE"},
           Case{1, Tab::Logs, "<"},
       }) {
    EXPECT_EQ(bar_row(bar(c.tab, c.width).row_text(0)), c.text) << c.width << " " << tab_title(c.tab);
  }
  // No room: nothing at all, markers included.
  EXPECT_TRUE(tab_bar_line(Tab::Audit, 0).spans.empty());
}

TEST(TabBar, TheWindowGrowsByTheNarrowerNeighbourAndRedoesItsReservation) {
  // Widths of the fourteen entries: the sum is 164.
  std::vector<uint16_t> widths;
  uint32_t sum = 0;
  for (size_t i = 0; i < kTabCycle.size(); ++i) {
    widths.push_back(tab_entry_width(i));
    sum += widths.back();
  }
  EXPECT_EQ(sum, 164u);
  EXPECT_EQ(tab_bar_window(widths, 5, 164), (TabWindow{0, 14}));
  // One column short: QRPC (9) grows right to BLOBS (10) before left to DATAFORTS (14)...
  const TabWindow w = tab_bar_window(widths, 5, 163);
  EXPECT_GT(w.hidden_left() + w.hidden_right(14), 0u);
  uint32_t shown = 0;
  for (size_t i = w.first; i < w.last; ++i) shown += widths[i];
  const uint32_t markers = (w.hidden_left() ? 4 : 0) + (w.hidden_right(14) ? 3 : 0);
  EXPECT_LE(shown + markers, 163u);
  // Within 12 the window is 0..3, hiding one on the right; within 12 - 3 it grows right on ties to
  // 1..3, now hiding one on each side; the pass within 12 - 7 holds the active entry alone. With 16
  // the first reservation holds.
  const std::vector<uint16_t> small = {3, 3, 3, 3, 30};
  EXPECT_EQ(tab_bar_window(small, 1, 12), (TabWindow{1, 2}));
  EXPECT_EQ(tab_bar_window(small, 1, 16), (TabWindow{0, 4}));
}

TEST(TabBar, ActiveEntryStylesAndFailuresMarksQelMap) {
  Buffer on_nodes = bar(Tab::Nodes, 193);
  // "[1] QEL.MAP " is 12 cells; NODES' key starts at 12 and its label at 16.
  EXPECT_EQ(on_nodes.at(0, 0).fg, palette::kDim);
  EXPECT_EQ(on_nodes.at(4, 0).fg, palette::kMuted);
  EXPECT_FALSE(on_nodes.at(4, 0).bold);
  EXPECT_EQ(on_nodes.at(12, 0).fg, palette::kAccent);
  EXPECT_EQ(on_nodes.at(16, 0).fg, palette::kTitle);
  EXPECT_TRUE(on_nodes.at(16, 0).bold);
  Buffer on_failures = bar(Tab::Failures, 193);
  EXPECT_EQ(on_failures.at(0, 0).fg, palette::kAccent);
  EXPECT_TRUE(on_failures.at(4, 0).bold);
  EXPECT_EQ(active_tab_entry(Tab::Failures), 0u);
  // Markers are muted.
  Buffer narrow = bar(Tab::Nodes, 38);
  EXPECT_EQ(narrow.at(0, 0).fg, palette::kMuted);
}

TEST(TabBar, TheRowHasTheLabelCellThenTheBar) {
  Buffer buf(Rect{0, 0, 80, 1});
  render_tab_bar(buf, buf.area(), Tab::QelMap);
  EXPECT_TRUE(buf.row_text(0).starts_with("DROX   [1] QEL.MAP [2] NODES")) << buf.row_text(0);
  EXPECT_EQ(buf.at(0, 0).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(0, 0).bold);
  // 73 columns of bar: the right marker closes the row.
  EXPECT_EQ(bar_row(buf.row_text(0)), "DROX   [1] QEL.MAP [2] NODES [3] DAEMONS [4] GROUPS [5] DATAFORTS [6] QRPC +8");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
