/*
 * Centres a three-line empty-state message vertically: the area is split into fill, three-row and
 * fill bands, and only the middle band is drawn.
 */
#include "drox/src/widgets/empty.hpp"

#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::drox::widgets {

void render_empty_state(Buffer& buf, const Rect& area, std::string_view headline, std::string_view hint) {
  const auto [above, middle, below] =
      split(area, Direction::Vertical, {Constraint::fill(), Constraint::length(3), Constraint::fill()});
  (void)above;
  (void)below;
  Paragraph p;
  p.alignment = Alignment::Center;
  p.lines.push_back(Line(fmt::format("· · · {} · · ·", headline), palette::muted));
  // The blank line separates the headline from the hint.
  p.lines.push_back(Line());
  p.lines.push_back(Line(std::string(hint), palette::dim));
  p.render(buf, middle);
}

}  // namespace qel::drox::widgets
