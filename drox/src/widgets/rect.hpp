#pragma once
// A rectangle of cells on the screen: its top-left corner and its size. Coordinates and sizes
// are cells; the right and bottom edges are exclusive.

#include <algorithm>
#include <cstdint>

namespace qel::drox::widgets {

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  constexpr uint32_t right() const { return uint32_t{x} + width; }
  constexpr uint32_t bottom() const { return uint32_t{y} + height; }
  constexpr uint32_t area() const { return uint32_t{width} * height; }
  constexpr bool empty() const { return width == 0 || height == 0; }
  constexpr bool contains(uint32_t cx, uint32_t cy) const { return cx >= x && cx < right() && cy >= y && cy < bottom(); }

  // The part of this rectangle that also lies in `other` (empty, at this corner, when none).
  constexpr Rect intersection(const Rect& other) const {
    const uint32_t x0 = std::max<uint32_t>(x, other.x);
    const uint32_t y0 = std::max<uint32_t>(y, other.y);
    const uint32_t x1 = std::min(right(), other.right());
    const uint32_t y1 = std::min(bottom(), other.bottom());
    if (x0 >= x1 || y0 >= y1) return Rect{x, y, 0, 0};
    return Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), static_cast<uint16_t>(x1 - x0),
                static_cast<uint16_t>(y1 - y0)};
  }

  // This rectangle less `margin` cells on every side (empty when too small).
  constexpr Rect inner(uint16_t margin) const {
    const uint32_t twice = uint32_t{margin} * 2;
    if (width <= twice || height <= twice) {
      return Rect{static_cast<uint16_t>(std::min<uint32_t>(uint32_t{x} + margin, right())),
                  static_cast<uint16_t>(std::min<uint32_t>(uint32_t{y} + margin, bottom())), 0, 0};
    }
    return Rect{static_cast<uint16_t>(x + margin), static_cast<uint16_t>(y + margin),
                static_cast<uint16_t>(width - twice), static_cast<uint16_t>(height - twice)};
  }

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// A box of at most `width` × `height` cells, each reduced to the area's size less 2 when that is
// smaller, centred in `area` (the left and top offsets are half the spare room, rounded down).
constexpr Rect centered_clamped(const Rect& area, uint16_t width, uint16_t height) {
  const uint16_t w = std::min<uint16_t>(width, area.width >= 2 ? static_cast<uint16_t>(area.width - 2) : 0);
  const uint16_t h = std::min<uint16_t>(height, area.height >= 2 ? static_cast<uint16_t>(area.height - 2) : 0);
  return Rect{static_cast<uint16_t>(area.x + (area.width - w) / 2), static_cast<uint16_t>(area.y + (area.height - h) / 2), w, h};
}

}  // namespace qel::drox::widgets
