/*
 * Turns the difference between two frames of the same area into terminal bytes, in one row-major
 * scan that tracks the pen and cursor position the terminal is assumed to have. append_diff calls
 * append_move to reposition and append_sgr to change looks. append_sgr builds its parameters with
 * append_param and append_rgb. The pen starts and ends as the default.
 */
#include "drox/src/widgets/diff.hpp"

#include "wire/src/bug.hpp"

#include <charconv>

namespace qel::drox::widgets {
namespace {

// Longest gap of unchanged cells written over rather than jumped.
constexpr uint32_t kMaxBridge = 4;

void append_number(std::string& out, uint32_t v) {
  // Ten digits are enough for any uint32_t: its largest value, 4294967295, has ten.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void append_param(std::string& out, bool& first, std::string_view p) {
  // first belongs to one SGR sequence, so every parameter after the first is preceded by a ';'
  // separator.
  if (!first) out += ';';
  first = false;
  out += p;
}

void append_rgb(std::string& out, bool& first, std::string_view lead, const Color& c) {
  append_param(out, first, lead);
  out += ";2;";
  append_number(out, c.r);
  out += ';';
  append_number(out, c.g);
  out += ';';
  append_number(out, c.b);
}

Pen pen_of(const Cell& c) { return Pen{c.fg, c.bg, c.bold}; }

}  // namespace

void append_sgr(std::string& out, const Pen& from, const Pen& to) {
  // Equal pens write nothing; an empty "\x1b[m" would instead reset every attribute.
  if (from == to) return;
  out += "\x1b[";
  bool first = true;
  if (from.bold != to.bold) append_param(out, first, to.bold ? "1" : "22");
  if (from.fg != to.fg) {
    if (to.fg.is_default) {
      append_param(out, first, "39");
    } else {
      append_rgb(out, first, "38", to.fg);
    }
  }
  if (from.bg != to.bg) {
    if (to.bg.is_default) {
      append_param(out, first, "49");
    } else {
      append_rgb(out, first, "48", to.bg);
    }
  }
  out += 'm';
}

void append_move(std::string& out, uint16_t x, uint16_t y) {
  out += "\x1b[";
  // CUP counts from 1, so cell (0, 0) is written as "\x1b[1;1H".
  append_number(out, uint32_t{y} + 1);
  out += ';';
  append_number(out, uint32_t{x} + 1);
  out += 'H';
}

void append_diff(const Buffer& prev, const Buffer& next, std::string& out) {
  const Rect area = next.area();
  if (!(prev.area() == area)) bug("frame diff between areas of different sizes");
  const auto before = prev.cells();
  const auto after = next.cells();
  Pen pen;
  // The cursor starts unknown, so the first changed cell always gets an explicit move.
  bool cursor_known = false;
  uint32_t cursor_x = 0;
  uint32_t cursor_y = 0;
  for (uint32_t row = 0; row < area.height; ++row) {
    const size_t base = size_t{row} * area.width;
    for (uint32_t col = 0; col < area.width; ++col) {
      const Cell& c = after[base + col];
      // Continuations are skipped because the wide glyph written before them advances the cursor
      // past them.
      if (c.is_continuation() || c.same_as(before[base + col])) continue;
      if (!cursor_known || cursor_y != row || cursor_x != col) {
        // Bridge a short gap on this row when its cells need no style change.
        bool bridged = false;
        // Example: with the cursor at column 3 and the next change at column 6, the gap is 3 ≤ 4.
        // If cells 3–5 are narrow and share the current pen, their glyphs are rewritten instead of
        // emitting a move.
        if (cursor_known && cursor_y == row && cursor_x < col && col - cursor_x <= kMaxBridge) {
          bridged = true;
          for (uint32_t k = cursor_x; k < col; ++k) {
            const Cell& g = after[base + k];
            // A wide glyph or a different pen in the gap cannot be rewritten without extra bytes,
            // so either one forces a move.
            if (g.width() != 1 || !(pen_of(g) == pen)) {
              bridged = false;
              break;
            }
          }
          if (bridged) {
            for (uint32_t k = cursor_x; k < col; ++k) out += after[base + k].symbol();
          }
        }
        if (!bridged) append_move(out, static_cast<uint16_t>(area.x + col), static_cast<uint16_t>(area.y + row));
      }
      const Pen want = pen_of(c);
      append_sgr(out, pen, want);
      pen = want;
      out += c.symbol();
      cursor_known = true;
      cursor_y = row;
      // The cursor advances by the glyph's width: 2 for a wide glyph, which steps over its
      // continuation.
      cursor_x = col + c.width();
      // At the right edge the terminal's cursor waits to wrap: its column is no longer certain.
      if (cursor_x >= area.width) cursor_known = false;
    }
  }
  // Ends the bytes by returning the terminal to the default style.
  append_sgr(out, pen, Pen{});
}

}  // namespace qel::drox::widgets
