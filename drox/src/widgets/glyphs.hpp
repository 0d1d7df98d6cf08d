#pragma once
// Text as the screen shows it: glyphs (grapheme clusters) of one or two cells.
//
// This is where outside text is made safe to draw. Control characters (C0, DEL and C1) become
// "?", bytes that are not UTF-8 become U+FFFD, so no text can carry an escape sequence to the
// terminal. Display widths come from the Unicode tables of utf8proc; a cluster that would take no
// cell (a lone combining mark, a format character) is dropped. A cluster longer than a cell can
// hold keeps its first `kMaxGlyphBytes` bytes' worth of whole code points.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::drox::widgets {

inline constexpr size_t kMaxGlyphBytes = 15;

struct Glyph {
  std::string_view bytes;  // valid UTF-8 without control characters, at most kMaxGlyphBytes
  uint8_t width = 1;       // 1 or 2 cells
};

// Reads the glyphs of a text in order. The glyphs' bytes point into the text or into static
// storage; they live as long as the text.
class GlyphReader {
 public:
  explicit GlyphReader(std::string_view text) : text_(text) {}
  bool next(Glyph& out);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The cells `text` takes when drawn.
uint32_t display_width(std::string_view text);

}  // namespace qel::drox::widgets
