// The widgets drawn into a buffer: bordered block, paragraph, table, canvas, clear.

#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/canvas.hpp"
#include "drox/src/widgets/clear.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

using C = Constraint;

// These colours are both the styles handed to the widgets and the values the cell colours are
// compared against.
constexpr Color kAccent = Color::rgb(154, 255, 0);
constexpr Color kTitle = Color::rgb(186, 255, 90);
constexpr Color kBorder = Color::rgb(50, 50, 50);
constexpr Color kDim = Color::rgb(90, 90, 90);

// Collects one string per buffer row, from area().y up to bottom(), blank rows included.
std::vector<std::string> rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (uint16_t y = buf.area().y; y < buf.area().bottom(); ++y) out.push_back(buf.row_text(y));
  return out;
}

TEST(Block, BordersOnAllSidesAndAStyledTitle) {
  Buffer buf(Rect{0, 0, 14, 4});
  // Drawn at x 1 with width 12, so columns 0 and 13 stay blank; the title is 17 columns but only
  // the 10 between the corners fit, so it is cut after "▶ NODES   ", and the dim span starts at
  // column 9 after "▶ " (2) and "NODES" (5).
  Block block{Line({Span{"▶ ", Style{.fg = kAccent}}, Span{"NODES", Style{.fg = kTitle, .bold = true}},
                    Span{"    9 live", Style{.fg = kDim}}}),
              Style{.fg = kBorder}};
  block.render(buf, Rect{1, 0, 12, 4});
  EXPECT_EQ(rows(buf), (std::vector<std::string>{" ┌▶ NODES   ┐ ", " │          │ ", " │          │ ", " └──────────┘ "}));
  EXPECT_EQ(buf.at(1, 0).fg, kBorder);
  EXPECT_EQ(buf.at(2, 0).fg, kAccent);
  EXPECT_TRUE(buf.at(4, 0).bold);
  EXPECT_EQ(buf.at(9, 0).fg, kDim);
  EXPECT_EQ(buf.at(12, 0).fg, kBorder);
  // The inner area drops one cell on every side: {1,0,12,4} becomes {2,1,10,2}.
  EXPECT_EQ(block.inner(Rect{1, 0, 12, 4}), (Rect{2, 1, 10, 2}));

  // Degenerate sizes draw what fits and nothing outside.
  Buffer tiny(Rect{0, 0, 3, 3});
  // A 1×1 block draws only its top-left corner, and a 2×2 block only its four corners with no
  // edges between them.
  Block{}.render(tiny, Rect{0, 0, 1, 1});
  Block{}.render(tiny, Rect{1, 1, 2, 2});
  EXPECT_EQ(rows(tiny), (std::vector<std::string>{"┌  ", " ┌┐", " └┘"}));
}

TEST(Paragraph, AlignsAndCutsLinesWithoutWrapping) {
  Buffer buf(Rect{0, 0, 9, 3});
  // Only three rows fit, so the fourth line is never drawn; each line's own alignment applies:
  // "mid" in 9 columns gets 3 blanks on the left and "right" gets 4.
  Paragraph p{{Line("left"), Line("mid").aligned(Alignment::Center), Line("right").aligned(Alignment::Right),
               Line("not drawn")}};
  p.render(buf, buf.area());
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"left     ", "   mid   ", "    right"}));

  Buffer wide(Rect{0, 0, 5, 2});
  // The alignment is set on the paragraph; a line wider than the area is cut from its start
  // ("toolo") rather than centred, and "ab" in 5 columns gets (5 − 2) / 2 = 1 blank on the left.
  Paragraph centred{{Line("toolongtext"), Line("ab")}, Alignment::Center};
  centred.render(wide, wide.area());
  EXPECT_EQ(rows(wide), (std::vector<std::string>{"toolo", " ab  "}));
}

// Builds a row of plain text cells that share one style for the whole row.
Row text_row(std::vector<std::string> cells, Style style = {}) {
  Row row;
  for (auto& c : cells) row.cells.emplace_back(std::move(c));
  row.style = style;
  return row;
}

TEST(Table, ColumnWidthsFixedAtLeastAndRest) {
  struct Case {
    std::vector<C> widths;
    uint16_t spacing;
    uint16_t area_width;
    std::vector<std::pair<uint16_t, uint16_t>> columns;  // x, width
  };
  // Columns go left to right with the spacing between them: in the first case x runs 0, 2 + 2 = 4,
  // 4 + 20 + 2 = 26, 26 + 7 + 2 = 35, and the min(8) column takes 60 − 35 = 25; at width 50 in the
  // third case 13 + 1 + 20 + 1 + 2 + 1 = 38 leaves 12 for the min(20) column.
  const std::vector<Case> table = {
      // Marker, fixed columns, and a last one of at least 8 that takes the rest; spacing 2.
      {{C::length(2), C::length(20), C::length(7), C::min(8)}, 2, 60, {{0, 2}, {4, 20}, {26, 7}, {35, 25}}},
      // Fixed columns only: the room after them stays blank.
      {{C::length(5), C::length(9)}, 2, 40, {{0, 5}, {7, 9}}},
      // One blank between columns; "at least 20, the rest" when the room runs short takes what is left.
      {{C::length(13), C::length(20), C::length(2), C::min(20)}, 1, 50, {{0, 13}, {14, 20}, {35, 2}, {38, 12}}},
      {{C::length(13), C::length(20), C::length(2), C::min(20)}, 1, 30, {{0, 13}, {14, 14}, {29, 0}, {30, 0}}},
  };
  for (const auto& c : table) {
    // No header and no rows: only the column geometry returned by columns() is checked.
    Table t{c.widths, std::nullopt, {}, c.spacing};
    const auto cols = t.columns(Rect{0, 0, c.area_width, 1});
    ASSERT_EQ(cols.size(), c.columns.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      EXPECT_EQ(cols[i].x, c.columns[i].first) << "column " << i << " of width " << c.area_width;
      EXPECT_EQ(cols[i].width, c.columns[i].second) << "column " << i << " of width " << c.area_width;
    }
  }
}

TEST(Table, HeaderRowsAndClipping) {
  Buffer buf(Rect{0, 0, 20, 4});
  // With spacing 2 the columns start at 0 (2 wide), 4 (6 wide) and 12 (the remaining 8), so
  // "bravo-long-name" is cut to six cells and the fourth row stays blank because there are only
  // two data rows.
  Table t{{C::length(2), C::length(6), C::min(4)},
          text_row({" ", "NAME", "STATE"}, Style{.fg = kDim}),
          {text_row({"▶", "alpha", "Running"}), text_row({" ", "bravo-long-name", "Stopped"})},
          2};
  TableState state;
  t.render(buf, buf.area(), state);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"    NAME    STATE   ", "▶   alpha   Running ",
                                                  "    bravo-  Stopped ", "                    "}));
  EXPECT_EQ(buf.at(4, 0).fg, kDim);
  // Data rows carry no style, so their cells keep the default colour and the header's dim style
  // does not spill over.
  EXPECT_TRUE(buf.at(4, 1).fg.is_default);
}

TEST(Table, TheSelectionScrollsIntoViewAndIsHighlighted) {
  std::vector<Row> data;
  for (int i = 0; i < 6; ++i) data.push_back(text_row({std::to_string(i)}));
  // One column over the whole width, header "H", rows "0" to "5", and a bold highlight; with
  // height 4 the header takes a row and three data rows show.
  Table t{{C::min(0)}, text_row({"H"}), data, 1, Style{.fg = kTitle, .bold = true}};
  struct Case {
    std::optional<size_t> selected;
    size_t offset_before;
    size_t offset_after;
    std::string first_row;
  };
  // Selecting 4 from offset 0 scrolls until 4 is the last visible row, 4 − 3 + 1 = 2; selecting 1
  // from offset 3 scrolls up to 1; 2 is already visible from offset 1; with no selection offset 3
  // stays; a selection of 9, past the six rows, leaves offset 1 and highlights nothing; offset 50
  // with no selection is pulled back to 6, leaving the data rows blank.
  for (const auto& c : std::vector<Case>{{4, 0, 2, "2"}, {1, 3, 1, "1"}, {2, 1, 1, "1"}, {std::nullopt, 3, 3, "3"},
                                         {9, 1, 1, "1"}, {std::nullopt, 50, 6, ""}}) {
    Buffer buf(Rect{0, 0, 3, 4});  // a header and three rows
    TableState state{c.selected, c.offset_before};
    t.render(buf, buf.area(), state);
    EXPECT_EQ(state.offset, c.offset_after);
    std::string first = buf.row_text(1);
    first.erase(first.find_last_not_of(' ') + 1);
    EXPECT_EQ(first, c.first_row);
    for (uint16_t y = 1; y < 4; ++y) {
      // A row is highlighted only when the selection lies within the data and equals its index,
      // state.offset plus the screen row minus one for the header.
      const bool is_selected = c.selected && *c.selected < data.size() && *c.selected == state.offset + y - 1;
      EXPECT_EQ(buf.at(0, y).bold, is_selected) << "row " << y;
      EXPECT_EQ(buf.at(2, y).bold, is_selected) << "the highlight spans the row";
    }
  }
}

TEST(Table, AWideGlyphAtAColumnEdgeAndAControlCharacter) {
  Buffer buf(Rect{0, 0, 9, 1});
  // "界" is two columns wide and would cross the edge of the 3-column cell, so column 2 stays
  // blank; the escape byte shows as "?" at column 4 and the rest is cut to the 5-column width.
  Table t{{C::length(3), C::length(5)}, std::nullopt, {text_row({"ab界", "\x1b]0;pwned\x07"})}, 1};
  TableState state;
  t.render(buf, buf.area(), state);
  EXPECT_EQ(buf.row_text(0), "ab  ?]0;p");
  // Neither the blank left by the dropped glyph nor the spacing cell is marked as the second half
  // of a wide glyph.
  EXPECT_FALSE(buf.at(2, 0).is_continuation());
  EXPECT_FALSE(buf.at(3, 0).is_continuation());
}

TEST(Canvas, TextsAtRealCoordinates) {
  // x runs from −80 to 80 and y from −50 to 50; in 41×11 cells, (0,0) lands at col (0 + 80) × 40 /
  // 160 = 20, row (50 − 0) × 10 / 100 = 5, and x 4 lands at col 84 × 40 / 160 = 21, right after
  // "o".
  Canvas canvas{-80, 80, -50, 50};
  canvas.print(0, 0, Line("o"));
  canvas.print(-80, 50, Line("tl"));
  canvas.print(80, -50, Line("br"));     // the last column: cut at the edge
  canvas.print(4, 0, Line("0x1f"));      // one column right of "o"
  // Points past the x or y range, or with a NaN coordinate, are skipped rather than clamped onto
  // the edge.
  canvas.print(80.5, 0, Line("out"));    // outside: not drawn
  canvas.print(0, -50.01, Line("out"));
  canvas.print(std::nan(""), 0, Line("nan"));
  // −79.9 maps to col floor(0.1 × 40 / 160) = 0 and y −10 to row floor(60 × 10 / 100) = 6, the
  // cell where "b" must win.
  canvas.print(-79.9, -10, Line("a"));
  canvas.print(-79.9, -10, Line("b"));   // later texts cover earlier ones
  Buffer buf(Rect{0, 0, 41, 11});
  canvas.render(buf, buf.area());
  // col = floor((x + 80) × 40 / 160), row = floor((50 − y) × 10 / 100)
  EXPECT_EQ(buf.row_text(0).substr(0, 2), "tl");
  EXPECT_EQ(buf.at(20, 5).symbol(), "o");
  EXPECT_EQ(buf.row_text(5).substr(20, 5), "o0x1f");
  EXPECT_EQ(buf.at(40, 10).symbol(), "b");
  EXPECT_EQ(buf.at(0, 6).symbol(), "b");
  for (uint16_t y = 0; y < 11; ++y) EXPECT_EQ(buf.row_text(y).find("out"), std::string::npos);
  EXPECT_EQ(buf.row_text(5).find("nan"), std::string::npos);

  // The same picture inside an offset area.
  Buffer offset(Rect{0, 0, 50, 20});
  // The area's origin (5,3) shifts every text by the same amount, so "o" moves from (20,5) to
  // (25,8).
  canvas.render(offset, Rect{5, 3, 41, 11});
  EXPECT_EQ(offset.at(25, 8).symbol(), "o");
}

TEST(Clear, CoversWhatLayBeneath) {
  Buffer buf(Rect{0, 0, 6, 3});
  for (uint16_t y = 0; y < 3; ++y) buf.put_str(0, y, "######", Style{.fg = kTitle});
  // The area reaches two rows past the 3-row buffer; only the cells inside the buffer are reset,
  // and reset cells lose their foreground colour.
  Clear{}.render(buf, Rect{1, 1, 4, 5});
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"######", "#    #", "#    #"}));
  EXPECT_TRUE(buf.at(2, 1).fg.is_default);
}

}  // namespace
}  // namespace qel::drox::widgets
