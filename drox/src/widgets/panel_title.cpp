/*
 * Builds the three-span panel title; the four blanks before the subtitle belong to its dim span.
 */
#include "drox/src/widgets/panel_title.hpp"

#include "drox/src/widgets/palette.hpp"

#include <string>

namespace qel::drox::widgets {

Line panel_title(std::string_view name, std::string_view subtitle) {
  Line line;
  line.push("▶ ", palette::accent)
      .push(std::string(name), palette::title_bold)
      .push("    " + std::string(subtitle), palette::dim);
  return line;
}

}  // namespace qel::drox::widgets
