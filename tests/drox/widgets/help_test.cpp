// The help overlay read back from the cell buffer: the box's size and place, its sections and
// their bands, cut lines, and the closing hint.

#include "drox/src/widgets/help.hpp"
#include "drox/src/widgets/glyphs.hpp"
#include "drox/src/widgets/palette.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

// The text of row `y` from column `x`, `w` cells wide.
std::string cut(const Buffer& buf, uint16_t x, uint16_t y, uint16_t w) {
  std::string out;
  for (uint16_t i = 0; i < w; ++i) out += buf.at(static_cast<uint16_t>(x + i), y).symbol();
  return out;
}

TEST(HelpOverlay, AFullSizeBoxCentredWithEverySectionAndTheHint) {
  Buffer buf(Rect{0, 0, 200, 50});
  buf.put_str(0, 0, std::string(200, '#'), Style{});
  render_help(buf, buf.area());
  // 78 × 44 centred: column 61, row 3.
  EXPECT_EQ(cut(buf, 61, 3, 4), "┌ ? ");
  EXPECT_EQ(cut(buf, 65, 3, 17), "DROX KEYBINDINGS ");
  EXPECT_EQ(buf.at(61, 3).fg, palette::kAccent);
  EXPECT_EQ(buf.at(65, 3).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(65, 3).bold);
  EXPECT_EQ(cut(buf, 138, 46, 1), "┘");
  EXPECT_EQ(cut(buf, 60, 3, 1), " ");  // outside the box, row 3 is untouched
  EXPECT_EQ(cut(buf, 0, 0, 1), "#");

  // Bands of 20, 10, 8 and 3 lines from the first inner row (4): every row of the table shows.
  EXPECT_NE(buf.row_text(4).find("── NAVIGATION ──"), std::string::npos);
  EXPECT_NE(buf.row_text(5).find("  1-9, 0         jump to tab (0 = LOGS)"), std::string::npos);
  EXPECT_NE(buf.row_text(6).find("  X              FAILURES tab"), std::string::npos);
  EXPECT_NE(buf.row_text(20).find("  e              LOGS/AUDIT/FAILURES/BLOBS"), std::string::npos);
  EXPECT_NE(buf.row_text(21).find("  ?              toggle this help overlay"), std::string::npos);
  EXPECT_NE(buf.row_text(23).find("  Ctrl-C         quit"), std::string::npos);
  EXPECT_NE(buf.row_text(24).find("── ADMIN  (audit-logged) ──"), std::string::npos);
  EXPECT_NE(buf.row_text(34).find("── ICE  (break-glass, red modal) ──"), std::string::npos);
  EXPECT_NE(buf.row_text(42).find("── MODAL ──"), std::string::npos);
  EXPECT_NE(buf.row_text(43).find("  Enter / Space  confirm pending action"), std::string::npos);
  EXPECT_NE(buf.row_text(44).find("  Esc / q        cancel pending action"), std::string::npos);
  // The key column in bold title, the description in text.
  EXPECT_EQ(buf.at(64, 43).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(64, 43).bold);
  EXPECT_EQ(buf.at(79, 43).fg, palette::kText);
  // The hint, centred in the last band.
  const std::string hint = buf.row_text(45);
  ASSERT_NE(hint.find("[?] / [Esc] close help"), std::string::npos) << hint;
  // A description longer than the box ends cut at its right border.
  EXPECT_EQ(cut(buf, 138, 8, 1), "│");
}

TEST(HelpOverlay, ASmallFrameShrinksTheBoxAndItsBands) {
  Buffer buf(Rect{0, 0, 80, 24});
  render_help(buf, buf.area());
  EXPECT_EQ(cut(buf, 1, 1, 1), "┌");
  EXPECT_EQ(cut(buf, 78, 22, 1), "┘");
  EXPECT_NE(buf.row_text(2).find("── NAVIGATION ──"), std::string::npos);
  Buffer tiny(Rect{0, 0, 3, 2});
  render_help(tiny, tiny.area());  // no room: nothing breaks
}

TEST(HelpOverlay, TheTableHasItsFourSectionsAndNoKeyWiderThanItsColumn) {
  const auto sections = help_sections();
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].rows.size(), 19u);
  EXPECT_EQ(sections[1].rows.size(), 9u);
  EXPECT_EQ(sections[2].rows.size(), 7u);
  EXPECT_EQ(sections[3].rows.size(), 2u);
  for (const auto& s : sections) {
    for (const auto& row : s.rows) EXPECT_LE(display_width(row.key), 15u) << row.key;
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
