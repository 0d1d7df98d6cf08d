/*
 * Places each stored text by mapping its real coordinates to a cell of the area, then draws it
 * there. Nothing is drawn when the area is empty or either axis's bounds are not increasing.
 */
#include "drox/src/widgets/canvas.hpp"

#include <cmath>

namespace qel::drox::widgets {

void Canvas::render(Buffer& buf, const Rect& area) const {
  if (area.empty() || !(x_max > x_min) || !(y_max > y_min)) return;
  for (const Text& t : texts) {
    if (!(t.x >= x_min && t.x <= x_max && t.y >= y_min && t.y <= y_max)) continue;  // also drops NaN
    // Example: x_min −1, x_max 1 and width 11 put t.x 0 at floor(1 × 10 / 2) = column 5; t.x equal
    // to x_max lands on the last column, 10.
    const double col = std::floor((t.x - x_min) * (area.width - 1) / (x_max - x_min));
    const double row = std::floor((y_max - t.y) * (area.height - 1) / (y_max - y_min));
    const auto x = static_cast<uint16_t>(area.x + static_cast<uint32_t>(col));
    const auto y = static_cast<uint16_t>(area.y + static_cast<uint32_t>(row));
    buf.put_line(x, y, t.line, static_cast<uint16_t>(area.right() - x));
  }
}

}  // namespace qel::drox::widgets
