#pragma once
// The shared pieces of a tab's panels: the title line of a bordered panel and the empty-state box
// a list shows when it has nothing to list.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <string_view>

namespace qel::drox::widgets {

// "▶ " (accent), the name (title, bold), then "    " and the subtitle (dim) when there is one.
Line panel_title(std::string_view name, std::string_view subtitle = {});

// Centred in the middle three lines of `area`, no border: "· · · {headline} · · ·" (muted), an
// empty line, the hint (dim).
void render_empty_state(Buffer& buf, const Rect& area, std::string_view headline, std::string_view hint);

}  // namespace qel::drox::widgets
