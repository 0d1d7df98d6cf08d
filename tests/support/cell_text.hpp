#pragma once
// Reading a drawn frame back from the cell buffer in tests.

#include "drox/src/widgets/buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel::test {

// The glyphs of row `y` from column `x`, `w` cells wide (a wide glyph's continuation adds nothing).
inline std::string cells_text(const drox::widgets::Buffer& buf, uint16_t x, uint16_t y, uint16_t w) {
  std::string out;
  for (uint16_t i = 0; i < w; ++i) out += buf.at(static_cast<uint16_t>(x + i), y).symbol();
  return out;
}

// Every row of `buf`, each followed by a newline.
inline std::string buffer_text(const drox::widgets::Buffer& buf) {
  std::string out;
  for (uint16_t y = buf.area().y; y < buf.area().bottom(); ++y) out += buf.row_text(y) + "\n";
  return out;
}

// Where `text` starts on row `y` as a column, or none.
inline std::optional<uint16_t> find_in_row(const drox::widgets::Buffer& buf, uint16_t y, std::string_view text) {
  const auto& a = buf.area();
  for (uint16_t x = a.x; x < a.right(); ++x) {
    std::string s;
    for (uint16_t i = x; i < a.right() && s.size() < text.size(); ++i) s += buf.at(i, y).symbol();
    if (s.starts_with(text)) return x;
  }
  return std::nullopt;
}

// Where `text` starts on the first row that holds it, as (column, row), or none.
inline std::optional<std::pair<uint16_t, uint16_t>> find_anywhere(const drox::widgets::Buffer& buf,
                                                                  std::string_view text) {
  const auto& a = buf.area();
  for (uint16_t y = a.y; y < a.bottom(); ++y) {
    if (auto x = find_in_row(buf, y, text)) return std::pair{*x, y};
  }
  return std::nullopt;
}

// The first cell outside `rect` that holds a glyph, as (column, row), or none.
inline std::optional<std::pair<uint16_t, uint16_t>> drawn_outside(const drox::widgets::Buffer& buf,
                                                                  const drox::widgets::Rect& rect) {
  const auto& a = buf.area();
  for (uint16_t y = a.y; y < a.bottom(); ++y) {
    for (uint16_t x = a.x; x < a.right(); ++x) {
      if (!rect.contains(x, y) && buf.at(x, y).symbol() != " ") return std::pair{x, y};
    }
  }
  return std::nullopt;
}

}  // namespace qel::test
