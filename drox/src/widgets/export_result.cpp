#include "drox/src/widgets/export_result.hpp"

#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

namespace qel::drox::widgets {
namespace {

constexpr uint16_t kWidth = 78;
constexpr uint16_t kHeight = 11;

}  // namespace

void render_export_result(Buffer& buf, const Rect& area, const ExportResultModal& result) {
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
                Line(fmt::format("wrote {} export", result.tab), Style{.fg = palette::kTitle, .bold = true}),
                Alignment::Center);
    Line path("  path  ", palette::dim);
    path.push(result.path, Style{.fg = palette::kTitle, .bold = true});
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
                Line(fmt::format("{} export failed", result.tab), Style{.fg = palette::kAlert, .bold = true}),
                Alignment::Center);
    Line err("  err   ", palette::dim);
    err.push(*result.error, Style{.fg = palette::kAlert});
    render_line(buf, rows[2], err);
    render_line(buf, rows[4], Line("nothing was written to disk.", palette::muted), Alignment::Center);
  }
  Line hint("[Esc / Enter]", palette::muted);
  hint.push(" close", palette::muted);
  render_line(buf, rows[6], hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
