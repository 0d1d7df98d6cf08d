#pragma once
// The empty-state box: a headline "· · · {} · · ·" (muted), an empty line and a hint (dim),
// centred in the middle band of three lines; the bands above and below share the rest (the
// upper one takes the odd line). No border.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

#include <string_view>

namespace qel::drox::widgets {

void render_empty_state(Buffer& buf, const Rect& area, std::string_view headline, std::string_view hint);

}  // namespace qel::drox::widgets
