/*
 * Draws a Block into the part of the area that lies inside the buffer. With borders on, it draws
 * the borders and then a title clipped to fit between the corners. With borders off, it draws only
 * the title.
 */
#include "drox/src/widgets/block.hpp"

#include <string>

namespace qel::drox::widgets {

void Block::render(Buffer& buf, const Rect& area) const {
  const Rect r = area.intersection(buf.area());
  if (r.empty()) return;
  if (!borders) {
    buf.put_line(r.x, r.y, title, r.width);
    return;
  }
  const auto right = static_cast<uint16_t>(r.right() - 1);
  const auto bottom = static_cast<uint16_t>(r.bottom() - 1);
  std::string rule;
  for (uint32_t i = 2; i < r.width; ++i) rule += "─";
  // A one-cell-wide block gets only the left corner; width 5 gives "┌───┐".
  const std::string top = r.width >= 2 ? "┌" + rule + "┐" : "┌";
  const std::string base = r.width >= 2 ? "└" + rule + "┘" : "└";
  buf.put_str(r.x, r.y, top, border_style, r.width);
  if (r.height >= 2) buf.put_str(r.x, bottom, base, border_style, r.width);
  // Side walls cover only the rows between top and bottom, so a height of 2 has none.
  for (uint32_t yy = uint32_t{r.y} + 1; yy + 1 < r.bottom(); ++yy) {
    buf.put_str(r.x, static_cast<uint16_t>(yy), "│", border_style, 1);
    if (r.width >= 2) buf.put_str(right, static_cast<uint16_t>(yy), "│", border_style, 1);
  }
  if (r.width > 2) buf.put_line(static_cast<uint16_t>(r.x + 1), r.y, title, static_cast<uint16_t>(r.width - 2));
}

}  // namespace qel::drox::widgets
