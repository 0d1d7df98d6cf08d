#pragma once
// The frame every modal box starts with: a rectangle of at most `width` × `height` centred over the
// frame (shrunk to the frame less 2 when smaller), cleared, with plain borders in `border` and the
// title at the top left. Returns the area inside the borders.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>

namespace qel::drox::widgets {

Rect modal_frame(Buffer& buf, const Rect& frame, uint16_t width, uint16_t height, Line title, Color border);

}  // namespace qel::drox::widgets
