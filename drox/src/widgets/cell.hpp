#pragma once
// One cell of the screen: the glyph it shows and how (foreground, background, bold).
//
// A glyph two cells wide sits in its left cell; the right cell is its continuation, which shows
// nothing of its own. Only `Buffer` sets a cell's glyph (see `Buffer::put_str`); everyone may
// read it.

#include "drox/src/widgets/glyphs.hpp"
#include "drox/src/widgets/style.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qel::drox::widgets {

class Buffer;

class Cell {
 public:
  Color fg;
  Color bg;
  bool bold = false;

  std::string_view symbol() const { return std::string_view(symbol_.data(), len_); }
  // 1 or 2 for a glyph, 0 for the continuation of a wide glyph.
  uint8_t width() const { return width_; }
  bool is_continuation() const { return width_ == 0; }

  void apply(const Style& style) {
    if (style.fg) fg = *style.fg;
    if (style.bg) bg = *style.bg;
    if (style.bold) bold = *style.bold;
  }
  // Same glyph and same looks.
  bool same_as(const Cell& o) const {
    return len_ == o.len_ && width_ == o.width_ && bold == o.bold && fg == o.fg && bg == o.bg &&
           std::memcmp(symbol_.data(), o.symbol_.data(), len_) == 0;
  }
  bool same_looks(const Cell& o) const { return bold == o.bold && fg == o.fg && bg == o.bg; }

 private:
  friend class Buffer;
  void set_glyph(std::string_view bytes, uint8_t width) {
    std::memcpy(symbol_.data(), bytes.data(), bytes.size());
    len_ = static_cast<uint8_t>(bytes.size());
    width_ = width;
  }
  void set_blank() { set_glyph(" ", 1); }
  void set_continuation() {
    len_ = 0;
    width_ = 0;
  }

  std::array<char, kMaxGlyphBytes> symbol_{' '};
  uint8_t len_ = 1;
  uint8_t width_ = 1;
};

}  // namespace qel::drox::widgets
