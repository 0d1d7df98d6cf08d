#pragma once
// A bordered block: plain single-line borders on all four sides and a styled title on the top
// border at the left. Without borders it draws only its title, on its first row.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"
#include "drox/src/widgets/text.hpp"

namespace qel::drox::widgets {

struct Block {
  Line title;
  Style border_style;
  bool borders = true;

  // The area inside the borders.
  Rect inner(const Rect& area) const { return borders ? area.inner(1) : area; }
  void render(Buffer& buf, const Rect& area) const;
};

}  // namespace qel::drox::widgets
