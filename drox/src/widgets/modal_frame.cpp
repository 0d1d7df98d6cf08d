/*
 * Draws a modal's shell. The box is cleared before its block is drawn, so nothing underneath shows
 * through, and the caller fills the inner area that is returned.
 */
#include "drox/src/widgets/modal_frame.hpp"

#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/clear.hpp"

namespace qel::drox::widgets {

Rect modal_frame(Buffer& buf, const Rect& frame, uint16_t width, uint16_t height, Line title, Color border) {
  const Rect box = centered_clamped(frame, width, height);
  Clear{}.render(buf, box);
  Block block;
  block.border_style = Style{.fg = border};
  block.title = std::move(title);
  block.render(buf, box);
  return block.inner(box);
}

}  // namespace qel::drox::widgets
