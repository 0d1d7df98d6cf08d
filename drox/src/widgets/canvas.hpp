#pragma once
// A canvas of texts placed at real coordinates: x grows rightwards from `x_min` to `x_max`, y
// upwards from `y_min` to `y_max`. A text at (x, y) starts in column
// floor((x − x_min) × (width − 1) / (x_max − x_min)) and row
// floor((y_max − y) × (height − 1) / (y_max − y_min)) of the area; one outside the bounds (or not a
// number) is not drawn, and a text runs rightwards until the area's right edge cuts it. Texts are
// drawn in the order printed, later ones over earlier ones.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <vector>

namespace qel::drox::widgets {

struct Canvas {
  struct Text {
    double x = 0;
    double y = 0;
    Line line;
  };

  double x_min = -1;
  double x_max = 1;
  double y_min = -1;
  double y_max = 1;
  std::vector<Text> texts;

  void print(double x, double y, Line line) { texts.push_back(Text{x, y, std::move(line)}); }
  void render(Buffer& buf, const Rect& area) const;
};

}  // namespace qel::drox::widgets
