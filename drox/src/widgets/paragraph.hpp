#pragma once
// Lines of styled text, one per row from the top of the area, each aligned left, centred or
// right (a line's own alignment before the paragraph's). Nothing wraps: a line wider than the
// area is cut at its right edge (a centred or right-aligned one then starts at the left edge);
// lines below the area are not drawn.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <vector>

namespace qel::drox::widgets {

struct Paragraph {
  std::vector<Line> lines;
  Alignment alignment = Alignment::Left;

  void render(Buffer& buf, const Rect& area) const;
};

// Draws one line in the row at `area.y`, aligned within the area's width.
void render_line(Buffer& buf, const Rect& area, const Line& line, Alignment fallback = Alignment::Left);

}  // namespace qel::drox::widgets
