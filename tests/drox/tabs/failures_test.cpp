// The FAILURES tab read back from the cell buffer: newest first, the selection, the search, the
// no-match line, the window that keeps the selection in view, and the empty state.

#include "drox/src/tabs/failures.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_in_row;

// Fixed "now" in milliseconds shared by every row and render call, so ages render the same on
// every run; failure() stamps each row 120'000 ms earlier, which the table shows as "2m ago".
constexpr uint64_t kNow = 1'800'000'000'000;

// Builds a row in FailureRow's field order (source, reason, sequence, timestamp), so every row
// made here has the same age.
FailureRow failure(uint64_t seq, std::string source, std::string reason) {
  return FailureRow{std::move(source), std::move(reason), seq, kNow - 120'000};
}

TEST(FailuresTab, NewestFirstWithTheSelection) {
  // Rows go in with sequences 1, 0, 3 and come out as 3, then exec with 0, so the order is not by
  // sequence: the row added last comes first. Sequence 0 renders as "—".
  const std::vector<FailureRow> rows = {failure(1, "drain:0x2", "timeout"), failure(0, "exec", "rejected"),
                                        failure(3, "kill-migration:7", "not hosted")};
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 8});
  // After the rows come an empty search, a flag, selection index 0 and the clock; the title reads
  // shown/total records and then the 1-based selection, "1/3".
  render_failures_tab(buf, buf.area(), rows, "", false, 0, kNow);
  EXPECT_NE(buf.row_text(0).find("▶ FAILURES    3/3 records    1/3"), std::string::npos) << buf.row_text(0);
  EXPECT_EQ(buf.row_text(1).find("│    SEQ    WHEN       SOURCE                    REASON"), 0u) << buf.row_text(1);
  EXPECT_EQ(buf.row_text(2).find("│▶       3  2m ago     kill-migration:7          not hosted"), 0u)
      << buf.row_text(2);
  EXPECT_EQ(buf.row_text(3).find("│      —    2m ago     exec                      rejected"), 0u) << buf.row_text(3);
  // Column 1 of the first data row holds the selection marker in the title colour. The selected
  // row's reason is title-coloured and bold, while an unselected row keeps kText for its reason
  // and kWarn for its "exec" source.
  EXPECT_EQ(buf.at(1, 2).fg, palette::kTitle);
  EXPECT_EQ(buf.at(*find_in_row(buf, 2, "not hosted"), 2).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(*find_in_row(buf, 2, "not hosted"), 2).bold);
  EXPECT_EQ(buf.at(*find_in_row(buf, 3, "rejected"), 3).fg, palette::kText);
  EXPECT_EQ(buf.at(*find_in_row(buf, 3, "exec"), 3).fg, palette::kWarn);
}

TEST(FailuresTab, SearchInSourceOrReasonAndTheNoMatchLine) {
  const std::vector<FailureRow> rows = {failure(1, "drain:0x2", "x"), failure(2, "exec", "node DRAINING"),
                                        failure(3, "exec", "other")};
  // The search ignores case and covers both fields: "DRAIN" hits the source "drain:0x2" and the
  // reason "node DRAINING", but not "other".
  EXPECT_EQ(failures_newest_first(rows, "DRAIN").size(), 2u);
  std::vector<FailureRow> seven;
  for (uint64_t i = 1; i <= 7; ++i) seven.push_back(failure(i, "s", "r"));
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 8});
  // With no match the title still counts all seven rows ("0/7"), the selection reads 0/0 and the
  // header stays; the first body row says how many records the filter hides.
  render_failures_tab(buf, buf.area(), seven, "zzz", false, 0, kNow);
  EXPECT_NE(buf.row_text(0).find("0/7 records    0/0    [match /zzz/]"), std::string::npos) << buf.row_text(0);
  EXPECT_NE(buf.row_text(1).find("SEQ"), std::string::npos);
  EXPECT_NE(buf.row_text(2).find("│ no matches for \"zzz\" — 7 records hidden by filter"), std::string::npos)
      << buf.row_text(2);
}

TEST(FailuresTab, TheSelectionStaysInViewOnTheBottomRow) {
  std::vector<FailureRow> rows;
  for (uint64_t i = 1; i <= 40; ++i) rows.push_back(failure(i, "s", "r" + std::to_string(i)));
  // A body of 13 rows: the title border, the header, 10 data rows (2..11), the bottom border.
  widgets::Buffer buf(widgets::Rect{0, 0, 80, 13});
  // Selection index 25 of 40 in a 10-row window: the first visible index is 25 - 10 + 1 = 16, so
  // the rows show sequences 24 down to 15, and the title shows 25 + 1 = 26.
  render_failures_tab(buf, buf.area(), rows, "", false, 25, kNow);
  // Newest first: index 25 is seq 15; indexes 16..25 shown, 25 on the bottom row.
  EXPECT_NE(buf.row_text(2).find(" 24  "), std::string::npos) << buf.row_text(2);
  EXPECT_NE(buf.row_text(11).find("▶      15"), std::string::npos) << buf.row_text(11);
  EXPECT_NE(buf.row_text(0).find("26/40"), std::string::npos);
}

TEST(FailuresTab, EmptyRingWhateverTheSearch) {
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 10});
  // An empty ring drops the shown/total form for a plain "0 records" and shows the empty-state
  // text instead of a no-match line, even though a search is set.
  render_failures_tab(buf, buf.area(), {}, "boom", false, 0, kNow);
  EXPECT_NE(buf.row_text(0).find("▶ FAILURES    0 records    [match /boom/]"), std::string::npos);
  std::string all;
  for (uint16_t y = 0; y < 10; ++y) all += buf.row_text(y);
  EXPECT_NE(all.find("· · · no failures recorded · · ·"), std::string::npos);
  EXPECT_NE(all.find("executor rejections / drain failures / constraint drops will appear here"), std::string::npos);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
