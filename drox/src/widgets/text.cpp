/*
 * Widths are in display columns: a span's is its text's display width, and a line's is the sum of
 * its spans'.
 */
#include "drox/src/widgets/text.hpp"

#include "drox/src/widgets/glyphs.hpp"

namespace qel::drox::widgets {

uint32_t Span::width() const { return display_width(text); }

uint32_t Line::width() const {
  uint32_t w = 0;
  for (const Span& s : spans) w += s.width();
  return w;
}

}  // namespace qel::drox::widgets
