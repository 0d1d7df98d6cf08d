/*
 * Draws the duration-entry modal, either for a node's drain window or for the ICE freeze. Whether
 * a target is given chooses the tone, title, heading, explanation and range. The frame comes from
 * modal_frame, and its inner area is split into eight rows: the heading, two explanation rows, the
 * prompt, the feedback, a blank, a flexible row whose top line shows the range, and the key hint.
 * Parsing comes from the duration helpers and nothing here changes the input.
 */
#include "drox/src/widgets/param_input.hpp"

#include "drox/src/duration.hpp"
#include "drox/src/widgets/glyphs.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox::widgets {
namespace {

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 14;

// `text` as one row when it fits `width` cells, else as two rows broken at the blank that keeps
// them most even (the first blank that lets the first row fit when none lets both fit).
std::vector<std::string> wrap_in_two(std::string_view text, uint32_t width) {
  if (display_width(text) <= width) return {std::string(text)};
  std::optional<size_t> best;
  uint32_t best_longest = UINT32_MAX;
  std::optional<size_t> first_fit;
  for (size_t i = text.find(' '); i != std::string_view::npos; i = text.find(' ', i + 1)) {
    // Widths come from display_width, so wide glyphs count as two cells. Example: "one two three
    // four" at width 10 can only break at the second blank, giving "one two" and "three four".
    const uint32_t a = display_width(text.substr(0, i));
    const uint32_t b = display_width(text.substr(i + 1));
    // first_fit is overwritten on each blank whose first part fits, so it ends at the rightmost
    // such blank.
    if (a <= width) first_fit = i;
    // The strict < keeps the earlier blank when two blanks give the same longest row.
    if (a <= width && b <= width && std::max(a, b) < best_longest) {
      best = i;
      best_longest = std::max(a, b);
    }
  }
  const std::optional<size_t> at = best ? best : first_fit;
  // With no usable blank the text stays one row, and render_line cuts it at the box edge.
  if (!at) return {std::string(text)};
  return {std::string(text.substr(0, *at)), std::string(text.substr(*at + 1))};
}

}  // namespace

DurationRange param_range(bool has_target) { return has_target ? DurationRange{1, 86400} : DurationRange{5, 1800}; }

void render_param_input(Buffer& buf, const Rect& area, std::optional<std::string_view> target, std::string_view input,
                        std::optional<std::string_view> error) {
  // target is dereferenced below only when it is present, that is, when not freezing.
  const bool freeze = !target;
  const Color tone = freeze ? palette::kAlert : palette::kWarn;
  Line title(freeze ? " ❄ " : " · ", Style{.fg = tone});
  title.push(freeze ? "ICE  PARAMETER" : "PARAMETER", Style{.fg = tone, .bold = true}).push(" ");
  const Rect inner = modal_frame(buf, area, kWidth, kHeight, std::move(title), tone);
  const auto rows = split(inner, Direction::Vertical,
                          {Constraint::length(1), Constraint::length(1), Constraint::length(1), Constraint::length(1),
                           Constraint::length(1), Constraint::length(1), Constraint::min(0), Constraint::length(1)});

  render_line(buf, rows[0],
              Line(freeze ? std::string("ICE  freeze cluster") : fmt::format("drain  {}", *target),
                   Style{.fg = tone, .bold = true}),
              Alignment::Center);
  // The explanation wraps onto the blank row below it in a narrow box.
  const auto explanation = wrap_in_two(freeze ? "global placement freeze — auto-thaws after TTL or on manual thaw"
                                              : "window for the placement controller to relocate workload",
                                       inner.width);
  for (size_t i = 0; i < explanation.size(); ++i) {
    render_line(buf, rows[1 + i], Line(explanation[i], palette::muted), Alignment::Center);
  }
  Line prompt("> ", Style{.fg = tone});
  prompt.push(std::string(input), palette::title_bold).push("_", Style{.fg = tone});
  render_line(buf, rows[3], prompt, Alignment::Center);
  // A stored error takes the feedback row before any parse result. Otherwise parsable input shows
  // its length, and unparsable input leaves the row empty.
  if (error) {
    render_line(buf, rows[4], Line(fmt::format("✗ {}", *error), palette::alert), Alignment::Center);
  } else if (auto parsed = parse_duration(input)) {
    render_line(buf, rows[4], Line(fmt::format("= {}", duration_text(parsed->secs())), palette::muted),
                Alignment::Center);
  }
  // has_target is !freeze, so the drain window gets 1 .. 86400 and the freeze 5 .. 1800.
  const DurationRange range = param_range(!freeze);
  render_line(buf, rows[6],
              Line(fmt::format("accepts s / m / h  ·  range {} .. {}", duration_text(range.low),
                               duration_text(range.high)),
                   palette::muted),
              Alignment::Center);
  Line hint("[Enter]", Style{.fg = tone});
  hint.push(" commit    ", palette::muted)
      .push("[Esc]", palette::muted)
      .push(" cancel    ", palette::muted)
      .push("[Backspace]", palette::muted)
      .push(" erase", palette::muted);
  render_line(buf, rows[7], hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
