/*
 * Draws the box that reports an export's outcome, and fits a failure message into a fixed number
 * of rows. fit_error_text splits the text into glyphs with GlyphReader and, when their total width
 * exceeds the room, drops leading glyphs behind an ellipsis. It then wraps the rest greedily by
 * width. render_export_result frames the box, splits it into seven bands and fills them for either
 * success or failure.
 */
#include "drox/src/widgets/export_result.hpp"

#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include "drox/src/widgets/glyphs.hpp"

#include <fmt/format.h>

namespace qel::drox::widgets {
namespace {

constexpr uint16_t kWidth = 78;
constexpr uint16_t kHeight = 11;
// Rows given to the error text; they are drawn into rows[2] and rows[3].
constexpr size_t kErrorLines = 2;

}  // namespace

std::vector<std::string> fit_error_text(std::string_view text, uint16_t width, size_t lines) {
  std::vector<Glyph> glyphs;
  GlyphReader reader(text);
  for (Glyph g; reader.next(g);) glyphs.push_back(g);
  // room is the total number of cells across all rows; e.g. width 70 and 2 lines give 140.
  const uint32_t room = static_cast<uint32_t>(width) * static_cast<uint32_t>(lines);
  uint32_t total = 0;
  for (const Glyph& g : glyphs) total += g.width;
  size_t first = 0;
  std::vector<std::string> out(1);
  uint32_t used = 0;
  if (total > room) {
    // Cut from the left, where a long path begins: the end (the system's reason) stays.
    while (first < glyphs.size() && total > room - 1) total -= glyphs[first++].width;
    out.back() = "…";
    used = 1;
  }
  for (size_t i = first; i < glyphs.size(); ++i) {
    // Greedy wrap: a glyph that would overflow the current row starts a new one, so a wide glyph
    // is never split across rows.
    if (used + glyphs[i].width > width) {
      out.emplace_back();
      used = 0;
    }
    out.back().append(glyphs[i].bytes);
    used += glyphs[i].width;
  }
  return out;
}

void render_export_result(Buffer& buf, const Rect& area, const ExportResultModal& result) {
  // A set error means the export failed; no error means it succeeded.
  const bool ok = !result.error;
  Line title(" ");
  title.push(ok ? "EXPORT  ✓" : "EXPORT  ✗", Style{.fg = ok ? palette::kTitle : palette::kAlert, .bold = true});
  title.push(" ");
  const Color border = ok ? palette::kAccent : palette::kAlert;
  const Rect inner = modal_frame(buf, area, kWidth, kHeight, std::move(title), border);
  const auto rows = split(inner, Direction::Vertical,
                          {Constraint::length(1), Constraint::length(1), Constraint::length(1), Constraint::length(1),
                           Constraint::length(1), Constraint::min(0), Constraint::length(1)});
  if (ok) {
    render_line(buf, rows[0],
                Line(fmt::format("wrote {} export", result.tab), palette::title_bold),
                Alignment::Center);
    Line path("  path  ", palette::dim);
    path.push(result.path, palette::title_bold);
    render_line(buf, rows[2], path);
    Line count("  rows  ", palette::dim);
    count.push(fmt::format("{}", result.rows), palette::text);
    render_line(buf, rows[3], count);
    render_line(buf, rows[4],
                Line("ISO 8601 UTC stamp in the filename — replace `-` between digits with `:` to parse as RFC 3339.",
                     palette::muted),
                Alignment::Center);
  } else {
    render_line(buf, rows[0],
                Line(fmt::format("{} export failed", result.tab), palette::alert_bold),
                Alignment::Center);
    // The error wraps onto the blank row below it, so the reason at its end always shows.
    constexpr std::string_view kErrLabel = "  err   ";
    // The error text gets the width left after the eight-cell label; an inside no wider than the
    // label falls back to width 1.
    const auto width = static_cast<uint16_t>(inner.width > kErrLabel.size() ? inner.width - kErrLabel.size() : 1);
    const auto parts = fit_error_text(*result.error, width, kErrorLines);
    for (size_t i = 0; i < parts.size(); ++i) {
      // Rows after the first get eight spaces in place of the label, so the wrapped text lines up
      // beneath it.
      Line err(std::string(i == 0 ? kErrLabel : "        "), palette::dim);
      err.push(parts[i], palette::alert);
      render_line(buf, rows[2 + i], err);
    }
    render_line(buf, rows[4], Line("nothing was written to disk.", palette::muted), Alignment::Center);
  }
  Line hint("[Esc / Enter]", palette::muted);
  hint.push(" close", palette::muted);
  render_line(buf, rows[6], hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
