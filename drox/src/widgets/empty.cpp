#include "drox/src/widgets/empty.hpp"

#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::drox::widgets {

Line panel_title(std::string_view name, std::string_view subtitle) {
  Line line("▶ ", Style{.fg = palette::kAccent});
  line.push(std::string(name), Style{.fg = palette::kTitle, .bold = true});
  if (!subtitle.empty()) line.push(fmt::format("    {}", subtitle), palette::dim);
  return line;
}

void render_empty_state(Buffer& buf, const Rect& area, std::string_view headline, std::string_view hint) {
  const auto bands =
      split(area, Direction::Vertical, {Constraint::fill(), Constraint::length(3), Constraint::fill()});
  Paragraph p;
  p.alignment = Alignment::Center;
  p.lines.emplace_back(fmt::format("· · · {} · · ·", headline), palette::muted);
  p.lines.emplace_back("");
  p.lines.emplace_back(std::string(hint), palette::dim);
  p.render(buf, bands[1]);
}

}  // namespace qel::drox::widgets
