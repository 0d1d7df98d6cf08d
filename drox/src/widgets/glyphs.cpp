/*
 * Splits UTF-8 text into display glyphs, one per grapheme cluster, each taking the cell width of
 * its first code point. next handles plain ASCII on a fast path and replaces undecodable bytes and
 * control characters with one-cell substitutes. It consumes zero-width clusters without returning
 * them. display_width sums the widths over one full pass of a reader.
 */
#include "drox/src/widgets/glyphs.hpp"

#include "wire/src/utf8.hpp"

#include <utf8proc.h>

namespace qel::drox::widgets {
namespace {

constexpr std::string_view kControlReplacement = "?";
constexpr std::string_view kInvalidReplacement = "\xEF\xBF\xBD";  // U+FFFD

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

uint8_t char_width(char32_t c) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  // utf8proc's width is clamped to 0, 1 or 2 cells.
  return static_cast<uint8_t>(w <= 0 ? 0 : (w >= 2 ? 2 : 1));
}

}  // namespace

bool GlyphReader::next(Glyph& out) {
  while (pos_ < text_.size()) {
    const auto b = static_cast<uint8_t>(text_[pos_]);
    // Printable ASCII not followed by a multi-byte character is a glyph of its own.
    if (b >= 0x20 && b < 0x7F && (pos_ + 1 == text_.size() || static_cast<uint8_t>(text_[pos_ + 1]) < 0x80)) {
      out = Glyph{text_.substr(pos_, 1), 1};
      ++pos_;
      return true;
    }
    const size_t start = pos_;
    const auto first = wire::next_utf8_char(text_, pos_);
    if (!first) {
      // Skips one byte, so decoding resumes at the next byte.
      ++pos_;
      out = Glyph{kInvalidReplacement, 1};
      return true;
    }
    if (is_control(*first)) {
      out = Glyph{kControlReplacement, 1};
      return true;
    }
    // The rest of the grapheme cluster: code points up to the next break.
    const uint8_t width = char_width(*first);
    size_t kept_end = pos_;
    utf8proc_int32_t state = 0;
    char32_t prev = *first;
    for (;;) {
      size_t look = pos_;
      const auto c = wire::next_utf8_char(text_, look);
      if (!c || is_control(*c)) break;
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(*c),
                                           &state)) {
        break;
      }
      pos_ = look;
      // A cluster longer than kMaxGlyphBytes is consumed whole, but only its leading code points
      // that end within that many bytes are kept in the glyph.
      if (pos_ - start <= kMaxGlyphBytes) kept_end = pos_;
      prev = *c;
    }
    if (width == 0) continue;  // takes no cell: dropped
    out = Glyph{text_.substr(start, kept_end - start), width};
    return true;
  }
  return false;
}

uint32_t display_width(std::string_view text) {
  uint32_t width = 0;
  GlyphReader reader(text);
  Glyph g;
  while (reader.next(g)) width += g.width;
  return width;
}

}  // namespace qel::drox::widgets
