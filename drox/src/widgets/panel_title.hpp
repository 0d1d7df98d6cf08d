#pragma once
// The title line of a bordered panel: "▶ " (accent), the name (bold title), four blanks and the
// subtitle (dim).

#include "drox/src/widgets/text.hpp"

#include <string_view>

namespace qel::drox::widgets {

Line panel_title(std::string_view name, std::string_view subtitle);

}  // namespace qel::drox::widgets
