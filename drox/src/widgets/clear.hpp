#pragma once
// Blanks an area, so what is drawn next (a modal, say) covers whatever lay beneath.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

namespace qel::drox::widgets {

struct Clear {
  void render(Buffer& buf, const Rect& area) const { buf.clear(area); }
};

}  // namespace qel::drox::widgets
