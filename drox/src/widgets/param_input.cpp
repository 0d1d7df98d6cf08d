#include "drox/src/widgets/param_input.hpp"

#include "drox/src/duration.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::drox::widgets {
namespace {

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 14;

}  // namespace

DurationRange param_range(bool has_target) { return has_target ? DurationRange{1, 86400} : DurationRange{5, 1800}; }

void render_param_input(Buffer& buf, const Rect& area, std::optional<std::string_view> target, std::string_view input,
                        std::optional<std::string_view> error) {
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
  render_line(buf, rows[1],
              Line(freeze ? "global placement freeze — auto-thaws after TTL or on manual thaw"
                          : "window for the placement controller to relocate workload",
                   palette::muted),
              Alignment::Center);
  Line prompt("> ", Style{.fg = tone});
  prompt.push(std::string(input), Style{.fg = palette::kTitle, .bold = true}).push("_", Style{.fg = tone});
  render_line(buf, rows[3], prompt, Alignment::Center);
  if (error) {
    render_line(buf, rows[4], Line(fmt::format("✗ {}", *error), Style{.fg = palette::kAlert}), Alignment::Center);
  } else if (auto parsed = parse_duration(input)) {
    render_line(buf, rows[4], Line(fmt::format("= {}", duration_text(parsed->secs())), palette::muted),
                Alignment::Center);
  }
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
