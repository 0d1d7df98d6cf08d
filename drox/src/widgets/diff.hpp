#pragma once
// The bytes that turn the terminal's picture of one frame into the next.
//
// `append_diff` writes only the cells that changed. A run of changed cells is reached with one
// cursor move (CUP) and written in one go; a short gap of unchanged cells on the same row that
// would need no style change is written over instead of jumped. Styles are set with one SGR
// sequence per change, naming only what changed (bold 1 / 22, foreground 38;2;r;g;b / 39,
// background 48;2;r;g;b / 49). Continuation cells are never written: the wide glyph before them
// covers them.
//
// The terminal's cursor position is taken as unknown at the start, so the first change always
// moves; its style is taken as the default, and the bytes end with the default style again.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/style.hpp"

#include <string>

namespace qel::drox::widgets {

// The looks the terminal draws with.
struct Pen {
  Color fg;
  Color bg;
  bool bold = false;
  friend bool operator==(const Pen&, const Pen&) = default;
};

// Appends one SGR sequence that turns `from` into `to` (nothing when they are equal).
void append_sgr(std::string& out, const Pen& from, const Pen& to);

// Appends the cursor move to column `x`, row `y` (both from 0).
void append_move(std::string& out, uint16_t x, uint16_t y);

// Appends what turns `prev` into `next`; both must cover the same area.
void append_diff(const Buffer& prev, const Buffer& next, std::string& out);

}  // namespace qel::drox::widgets
