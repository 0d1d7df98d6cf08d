#pragma once
// The cells of one frame, covering a rectangle of the screen.
//
// Text enters the buffer only through `put_str` (and `put_line`, which calls it per span): it
// draws glyphs as `GlyphReader` makes them, so control characters are drawn as "?" and no text
// can write an escape sequence to the terminal. Nothing is drawn outside the buffer's area. A
// wide glyph that no longer fits at the right edge of its room is not drawn; its first cell is
// left blank. Overwriting one half of a wide glyph blanks the other half.
//
// Coordinates are absolute screen cells. Not thread-safe.

#include "drox/src/widgets/cell.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox::widgets {

class Buffer {
 public:
  explicit Buffer(Rect area = {});

  const Rect& area() const { return area_; }
  // A new area; every cell blank.
  void resize(const Rect& area);
  // Every cell blank, in the terminal's default colours.
  void reset();

  // The cell at (x, y), which must lie in the area.
  const Cell& at(uint16_t x, uint16_t y) const;
  std::span<const Cell> cells() const { return cells_; }

  // Draws `text` in `style` from (x, y) rightwards, in at most `max_width` cells and not past the
  // area's right edge. Returns the number of cells used.
  uint16_t put_str(uint16_t x, uint16_t y, std::string_view text, const Style& style, uint16_t max_width = UINT16_MAX);
  // Each span in `under` patched with the line's style and then the span's own. Returns the
  // number of cells used.
  uint16_t put_line(uint16_t x, uint16_t y, const Line& line, uint16_t max_width = UINT16_MAX, const Style& under = {});

  // Patches the looks of every cell in `rect`; glyphs stay.
  void set_style(const Rect& rect, const Style& style);
  // Makes every cell in `rect` blank, in the default colours.
  void clear(const Rect& rect);

  // The glyphs of row `y` as one text (continuations add nothing): for tests and debugging.
  std::string row_text(uint16_t y) const;

 private:
  Cell& cell(uint32_t x, uint32_t y) { return cells_[(y - area_.y) * area_.width + (x - area_.x)]; }
  // Makes (x, y) stand alone: the other half of a wide glyph it belongs to becomes a blank.
  void detach(uint32_t x, uint32_t y);

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace qel::drox::widgets
