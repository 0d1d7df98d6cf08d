#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/glyphs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

constexpr Color kTitle = Color::rgb(186, 255, 90);

TEST(Buffer, ControlCharactersAreDrawnAsQuestionMarks) {
  struct Case {
    std::string text;
    std::string drawn;
  };
  const std::vector<Case> table = {
      {"a\x1b[31mb", "a?[31mb"},           // ESC (C0)
      {"x\ty\r\nz", "x?y??z"},             // tab, CR, LF
      {std::string("n\0l", 3), "n?l"},     // NUL
      {"del\x7f", "del?"},                 // DEL
      {"c1\xc2\x9b" "2J", "c1?2J"},        // U+009B, the 8-bit CSI
      {"nel\xc2\x85.", "nel?."},           // U+0085
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},  // not UTF-8: U+FFFD each
      {"cut\xe2\x96", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut-off character
  };
  for (const auto& [text, drawn] : table) {
    Buffer buf(Rect{0, 0, 12, 1});
    buf.put_str(0, 0, text, {});
    std::string row = buf.row_text(0);
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, drawn) << testing::PrintToString(text);
    for (const Cell& c : buf.cells()) {
      for (const char ch : c.symbol()) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << testing::PrintToString(text);
      }
    }
  }
}

TEST(Buffer, NoByteSequenceLeavesAControlCharacterInACell) {
  // Every sequence of three bytes from a set that covers C0, DEL, C1 leads, UTF-8 leads and
  // continuation bytes, drawn after a wide glyph.
  const std::vector<uint8_t> bytes = {0x00, 0x07, 0x1b, 0x1f, ' ', '[', 'a', 0x7f, 0x80, 0x85, 0x9b, 0x9f,
                                      0xbf, 0xc2, 0xc3, 0xcc, 0xe2, 0xed, 0xf0, 0xf4, 0xff};
  Buffer buf(Rect{0, 0, 8, 1});
  for (uint8_t a : bytes) {
    for (uint8_t b : bytes) {
      for (uint8_t c : bytes) {
        const std::string text = std::string("界") + static_cast<char>(a) + static_cast<char>(b) + static_cast<char>(c);
        buf.reset();
        buf.put_str(0, 0, text, {});
        for (const Cell& cell : buf.cells()) {
          const std::string_view sym = cell.symbol();
          for (size_t i = 0; i < sym.size(); ++i) {
            const auto u = static_cast<uint8_t>(sym[i]);
            ASSERT_FALSE(u < 0x20 || u == 0x7f) << testing::PrintToString(text);
            // C1 in UTF-8: C2 80 to C2 9F.
            ASSERT_FALSE(u == 0xc2 && i + 1 < sym.size() && static_cast<uint8_t>(sym[i + 1]) <= 0x9f)
                << testing::PrintToString(text);
          }
        }
      }
    }
  }
}

TEST(Buffer, WidthsComeFromTheUnicodeTables) {
  struct Case {
    std::string text;
    uint32_t width;
  };
  for (const auto& [text, width] : std::vector<Case>{
           {"", 0}, {"abc", 3}, {"▶ ─│", 4}, {"界", 2}, {"é", 1}, {"e\xcc\x81", 1}, {"😀", 2},
           {"\xcc\x81", 0},       // a lone combining mark takes no cell
           {"a\xe2\x80\x8b" "b", 2},  // a zero-width space
           {"\x1b", 1},           // drawn as "?"
       }) {
    EXPECT_EQ(display_width(text), width) << testing::PrintToString(text);
  }
  Buffer buf(Rect{0, 0, 4, 1});
  EXPECT_EQ(buf.put_str(0, 0, "e\xcc\x81x", {}), 2);
  EXPECT_EQ(buf.at(0, 0).symbol(), "e\xcc\x81");
  EXPECT_EQ(buf.at(1, 0).symbol(), "x");
}

TEST(Buffer, AWideGlyphTakesTwoCellsAndIsNotCutInHalf) {
  Buffer buf(Rect{0, 0, 5, 2});
  EXPECT_EQ(buf.put_str(0, 0, "a界b", Style{.fg = kTitle}), 4);
  EXPECT_EQ(buf.at(1, 0).symbol(), "界");
  EXPECT_EQ(buf.at(1, 0).width(), 2);
  EXPECT_TRUE(buf.at(2, 0).is_continuation());
  EXPECT_EQ(buf.at(2, 0).fg, kTitle);
  EXPECT_EQ(buf.row_text(0), "a界b ");

  // At the buffer's right edge and at a width limit, a wide glyph with one cell of room left is
  // not drawn: the cell stays blank.
  EXPECT_EQ(buf.put_str(0, 1, "abcd界", {}), 5);
  EXPECT_EQ(buf.row_text(1), "abcd ");
  EXPECT_EQ(buf.put_str(0, 1, "界界", {}, 3), 3);
  EXPECT_EQ(buf.row_text(1), "界 d ");
}

TEST(Buffer, OverwritingHalfAWideGlyphBlanksTheOtherHalf) {
  Buffer buf(Rect{0, 0, 6, 1});
  buf.put_str(0, 0, "界界界", {});
  buf.put_str(1, 0, "x", {});  // over the right half of the first
  EXPECT_EQ(buf.row_text(0), " x界界");
  buf.put_str(2, 0, "y", {});  // over the left half of the second
  EXPECT_EQ(buf.row_text(0), " xy 界");
  buf.put_str(3, 0, "語", {});  // a wide glyph over a blank and the left half of the third
  EXPECT_EQ(buf.row_text(0), " xy語 ");
  EXPECT_FALSE(buf.at(5, 0).is_continuation());
}

TEST(Buffer, ClearBlanksAnAreaAndTheWideGlyphsItCuts) {
  Buffer buf(Rect{0, 0, 6, 2});
  buf.put_str(0, 0, "界界界", Style{.fg = kTitle, .bold = true});
  buf.put_str(0, 1, "abcdef", Style{.fg = kTitle});
  buf.clear(Rect{1, 0, 2, 1});  // the right half of the first glyph, the left half of the second
  EXPECT_EQ(buf.row_text(0), "    界");
  EXPECT_FALSE(buf.at(1, 0).bold);
  EXPECT_TRUE(buf.at(0, 0).bold);  // a blanked half keeps its looks
  buf.clear(Rect{4, 1, 10, 10});   // clipped to the buffer
  EXPECT_EQ(buf.row_text(1), "abcd  ");
  EXPECT_TRUE(buf.at(4, 1).fg.is_default);
}

TEST(Buffer, DrawsNothingOutsideItsArea) {
  Buffer buf(Rect{10, 5, 4, 2});
  EXPECT_EQ(buf.put_str(9, 5, "x", {}), 0);
  EXPECT_EQ(buf.put_str(10, 7, "x", {}), 0);
  EXPECT_EQ(buf.put_str(12, 6, "abcdef", {}), 2);
  EXPECT_EQ(buf.row_text(6), "  ab");
  buf.set_style(Rect{0, 0, 100, 100}, Style{.bold = true});
  for (const Cell& c : buf.cells()) EXPECT_TRUE(c.bold);
}

TEST(Buffer, LinesPatchSpanStylesOverTheLineStyle) {
  Buffer buf(Rect{0, 0, 10, 1});
  Line line({Span{"ab", Style{.fg = kTitle}}, Span{"cd", {}}});
  line.style = Style{.bold = true};
  EXPECT_EQ(buf.put_line(1, 0, line, 3), 3);
  EXPECT_EQ(buf.row_text(0), " abc      ");
  EXPECT_TRUE(buf.at(1, 0).bold);
  EXPECT_EQ(buf.at(1, 0).fg, kTitle);
  EXPECT_TRUE(buf.at(3, 0).bold);
  EXPECT_TRUE(buf.at(3, 0).fg.is_default);
}

}  // namespace
}  // namespace qel::drox::widgets
