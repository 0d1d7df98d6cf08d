#pragma once
// Colours and text styles: a 24-bit RGB colour or the terminal's default, and a style that sets
// (or leaves as they are) the foreground, the background and bold.

#include <cstdint>
#include <optional>

namespace qel::drox::widgets {

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool is_default = true;  // the terminal's own colour

  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{r, g, b, false}; }
  static constexpr Color terminal_default() { return Color{}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// What a style does to a cell: each field it holds replaces the cell's, each it leaves empty
// keeps the cell's. Written with designated initializers: `Style{.fg = kTitle, .bold = true}`.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<bool> bold;

  // This style with the fields `over` holds replaced.
  constexpr Style patched(const Style& over) const {
    return Style{over.fg ? over.fg : fg, over.bg ? over.bg : bg, over.bold ? over.bold : bold};
  }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace qel::drox::widgets
