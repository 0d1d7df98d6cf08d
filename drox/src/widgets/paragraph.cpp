/*
 * Draws styled lines row by row: Paragraph::render gives each line a one-row area and leaves its
 * placement and clipping to render_line.
 */
#include "drox/src/widgets/paragraph.hpp"

namespace qel::drox::widgets {

void render_line(Buffer& buf, const Rect& area, const Line& line, Alignment fallback) {
  if (area.empty()) return;
  const Alignment a = line.alignment.value_or(fallback);
  uint32_t offset = 0;
  if (a != Alignment::Left) {
    const uint32_t width = line.width();
    // Centring rounds to the left: a 5-cell line in 10 columns starts at offset 2. A line at least
    // as wide as the area keeps offset 0.
    if (width < area.width) offset = a == Alignment::Center ? (area.width - width) / 2 : area.width - width;
  }
  buf.put_line(static_cast<uint16_t>(area.x + offset), area.y, line, static_cast<uint16_t>(area.width - offset));
}

void Paragraph::render(Buffer& buf, const Rect& area) const {
  for (size_t i = 0; i < lines.size() && i < area.height; ++i) {
    render_line(buf, Rect{area.x, static_cast<uint16_t>(area.y + i), area.width, 1}, lines[i], alignment);
  }
}

}  // namespace qel::drox::widgets
