/*
 * Keeps a grid of cells for one rectangle, stored row by row, and writes styled text into it glyph
 * by glyph. A wide glyph fills its own cell plus a continuation cell after it. Before put_str or
 * clear overwrites a cell, detach blanks both halves of any wide glyph there, so no half-glyph is
 * left behind.
 */
#include "drox/src/widgets/buffer.hpp"

#include "wire/src/bug.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace qel::drox::widgets {

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(const Rect& area) {
  area_ = area;
  // Every cell becomes blank, whatever the buffer held before.
  cells_.assign(area.area(), Cell{});
}

static_assert(std::is_trivially_copyable_v<Cell>);

void Buffer::reset() {
  // One blank cell, then the filled part copied onto the rest in doubling blocks: a plain fill
  // copies cell by cell and costs several times more.
  if (cells_.empty()) return;
  cells_[0] = Cell{};
  size_t filled = 1;
  while (filled < cells_.size()) {
    const size_t n = std::min(filled, cells_.size() - filled);
    // For 10 cells the copies cover 1, 2, 4 and then the last 2 cells, so the rest is filled in
    // four calls.
    std::memcpy(static_cast<void*>(cells_.data() + filled), cells_.data(), n * sizeof(Cell));
    filled += n;
  }
}

const Cell& Buffer::at(uint16_t x, uint16_t y) const {
  if (!area_.contains(x, y)) bug("cell ({}, {}) lies outside the buffer", x, y);
  // Row-major index relative to the area's origin: with the area at (2, 1) and width 10, cell (3,
  // 2) is index 11.
  return cells_[(y - area_.y) * area_.width + (x - area_.x)];
}

void Buffer::detach(uint32_t x, uint32_t y) {
  Cell& c = cell(x, y);
  if (c.is_continuation()) {
    if (x > area_.x) cell(x - 1, y).set_blank();
    c.set_blank();
  } else if (c.width() == 2) {
    if (x + 1 < area_.right()) cell(x + 1, y).set_blank();
    c.set_blank();
  }
}

uint16_t Buffer::put_str(uint16_t x, uint16_t y, std::string_view text, const Style& style, uint16_t max_width) {
  if (!area_.contains(x, y)) return 0;
  // Writing stops at the buffer's right edge or at x plus max_width, whichever is nearer; the
  // return value is the number of cells used.
  const uint32_t limit = std::min<uint32_t>(area_.right(), uint32_t{x} + max_width);
  uint32_t cx = x;
  GlyphReader reader(text);
  Glyph g;
  while (cx < limit && reader.next(g)) {
    if (cx + g.width > limit) {
      // A wide glyph with one cell of room left: that cell stays blank.
      detach(cx, y);
      Cell& c = cell(cx, y);
      c.set_blank();
      c.apply(style);
      ++cx;
      break;
    }
    detach(cx, y);
    if (g.width == 2) detach(cx + 1, y);
    Cell& c = cell(cx, y);
    c.set_glyph(g.bytes, g.width);
    c.apply(style);
    if (g.width == 2) {
      Cell& rest = cell(cx + 1, y);
      rest.set_continuation();
      rest.apply(style);
    }
    cx += g.width;
  }
  return static_cast<uint16_t>(cx - x);
}

uint16_t Buffer::put_line(uint16_t x, uint16_t y, const Line& line, uint16_t max_width, const Style& under) {
  // Styles layer from under, through the line's style, to each span's own style.
  const Style base = under.patched(line.style);
  uint32_t used = 0;
  for (const Span& span : line.spans) {
    if (used >= max_width) break;
    // x + used is capped at UINT16_MAX so the conversion cannot wrap back to the left; past the
    // area put_str writes nothing and returns 0.
    used += put_str(static_cast<uint16_t>(std::min<uint32_t>(x + used, UINT16_MAX)), y, span.text,
                    base.patched(span.style), static_cast<uint16_t>(max_width - used));
  }
  return static_cast<uint16_t>(used);
}

void Buffer::set_style(const Rect& rect, const Style& style) {
  const Rect r = rect.intersection(area_);
  for (uint32_t yy = r.y; yy < r.bottom(); ++yy) {
    for (uint32_t xx = r.x; xx < r.right(); ++xx) cell(xx, yy).apply(style);
  }
}

void Buffer::clear(const Rect& rect) {
  const Rect r = rect.intersection(area_);
  for (uint32_t yy = r.y; yy < r.bottom(); ++yy) {
    if (r.empty()) break;
    // Both edges are detached first, so a wide glyph that straddles the rectangle's border is
    // blanked whole rather than left half inside.
    detach(r.x, yy);
    detach(r.right() - 1, yy);
    for (uint32_t xx = r.x; xx < r.right(); ++xx) cell(xx, yy) = Cell{};
  }
}

std::string Buffer::row_text(uint16_t y) const {
  std::string out;
  // A row outside the buffer gives an empty string.
  if (y < area_.y || y >= area_.bottom()) return out;
  for (uint32_t xx = area_.x; xx < area_.right(); ++xx) out += at(static_cast<uint16_t>(xx), y).symbol();
  return out;
}

}  // namespace qel::drox::widgets
