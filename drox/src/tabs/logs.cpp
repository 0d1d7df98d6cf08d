/*
 * Draws the LOGS tab and provides the level, marker, source and time helpers used to format each
 * log line. render_logs picks the rows: the frozen copy when one is held, otherwise a fresh copy
 * of the LOGS ring. render_logs_tab filters every row through log_line_passes (level rank against
 * the selector's minimum, then the lowered search), keeps the newest rows that fit, and draws each
 * with log_line. The key table changes App state only: f cycles the selector, p toggles the frozen
 * copy and / starts search editing. logs_paused decides both which rows are drawn and what the
 * follow and footer labels say.
 */
#include "drox/src/tabs/logs.hpp"

#include "drox/src/app.hpp"
#include "drox/src/exports.hpp"
#include "drox/src/search.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Line;
using widgets::Style;

// The source column is padded to 19 cells so messages line up; fmt pads but does not cut, so a
// longer source pushes its message right.
constexpr size_t kSourceWidth = 19;
// Width of the right half of the footer, which holds the key hints.
constexpr uint16_t kFooterRight = 36;

// Lists shorter than 9 words leave empty string_views at the end, which log_line_marker skips.
struct WordGroup {
  std::array<std::string_view, 9> words;
  LogMarker marker;
};

// Groups are tried in order and the first hit wins, so order matters. For example, "restarted"
// contains "started" and gets ↗ rather than ↻. All words are lowercase because the message is
// lowered before the search.
constexpr WordGroup kGroups[] = {
    {{"announce", "advertise", "publish", "intent", "commit", "verified", "bundle"}, {"▶", palette::kAccent}},
    {{"started", "transfer", "snapshot taken", "register", "store"}, {"↗", palette::kAccent}},
    {{"drained", "fetch", "acked", "received", "completed", "cleared", "swept", "pull"}, {"↘", palette::kInfo}},
    {{"retry", "restart", "rotation", "reflow", "freeze", "thaw", "rebalance", "cutover", "drain"},
     {"↻", palette::kInfo}},
};

// The glyph and the padded source share the marker's colour; only the level name takes the level
// colour.
Line log_line(const LogLine& row) {
  const LogMarker marker = log_line_marker(row);
  Line line(fmt::format("  {}  ", log_time_of_day(row.ts_ms)), palette::dim);
  line.push(fmt::format("{}  ", log_level_name(row.level)), Style{.fg = log_level_color(row.level)});
  line.push(fmt::format("{} ", marker.glyph), Style{.fg = marker.color});
  line.push(fmt::format("{:<{}}  ", log_source(row), kSourceWidth), Style{.fg = marker.color});
  line.push(row.message, palette::text);
  return line;
}

}  // namespace

// Each name is padded to 5 characters so the marker and source columns stay aligned.
std::string_view log_level_name(uint8_t level) {
  switch (level) {
    case 1: return "DEBUG";
    case 2: return "INFO ";
    case 3: return "WARN ";
    case 4: return "ERROR";
    default: return "?    ";
  }
}

widgets::Color log_level_color(uint8_t level) {
  switch (level) {
    case 1: return palette::kDim;
    case 2: return palette::kMuted;
    case 3: return palette::kWarn;
    case 4: return palette::kAlert;
    default: return palette::kText;
  }
}

// DEBUG and unknown levels both rank 0, so they pass only when the minimum rank is 0.
uint8_t log_level_rank(uint8_t level) {
  switch (level) {
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 0;
  }
}

// Selector 0 or 1 gives 0, 2 gives 1, 3 gives 2, and 4 or more gives 3. For example, WARN+ (3)
// needs rank 2, so INFO lines are dropped.
uint8_t log_min_rank(uint8_t selector) {
  if (selector <= 1) return 0;
  return selector >= 4 ? 3 : static_cast<uint8_t>(selector - 1);
}

// The level is checked first, so DEBUG, WARN and ERROR lines never get a word marker; only INFO
// and unknown levels are looked up by their words.
LogMarker log_line_marker(const LogLine& row) {
  switch (row.level) {
    case 1: return {"·", palette::kMuted};
    case 3: return {"▲", palette::kWarn};
    case 4: return {"✗", palette::kAlert};
    default: break;
  }
  // The message is lowered once per call so that mixed-case text matches the lowercase word lists.
  const std::string message = ascii_lower(row.message);
  for (const WordGroup& group : kGroups) {
    for (std::string_view word : group.words) {
      // The empty check is needed because find("") returns 0, which would make every message match
      // the first group.
      if (!word.empty() && message.find(word) != std::string::npos) return group.marker;
    }
  }
  return {"·", palette::kMuted};
}

bool log_line_matches(const LogLine& row, std::string_view needle) {
  if (needle.empty()) return true;
  if (contains_ignoring_case(row.message, needle)) return true;
  // Ids are formatted in lowercase hex, so the caller's lowered needle can match them. For
  // example, daemon 0x2a matches the needles "2a" and "0x2".
  if (row.daemon && fmt::format("0x{:x}", *row.daemon).find(needle) != std::string::npos) return true;
  return row.node && fmt::format("0x{:x}", *row.node).find(needle) != std::string::npos;
}

// The level test comes first, so the string search is skipped for rows below the threshold.
bool log_line_passes(const LogLine& row, uint8_t selector, std::string_view needle) {
  return log_level_rank(row.level) >= log_min_rank(selector) && log_line_matches(row, needle);
}

std::string log_source(const LogLine& row) {
  if (row.daemon) return fmt::format("daemon.0x{:x}", *row.daemon);
  if (row.node) return fmt::format("node.0x{:x}", *row.node);
  return "substrate";
}

// Whole days are discarded. For example, t = 90,061,001 gives hour 25 % 24 = 1, minute 1501 % 60 =
// 1, second 90061 % 60 = 1 and millisecond 1, which prints "01:01:01.001".
std::string log_time_of_day(uint64_t t) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", (t / 3'600'000) % 24, (t / 60'000) % 60, (t / 1000) % 60, t % 1000);
}

// The panel shows either the search prompt while editing, or a summary of the level, search, kind
// and follow state.
void render_log_matrix(widgets::Buffer& buf, const widgets::Rect& area, uint8_t selector, bool frozen,
                       std::string_view search, bool editing) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = Line("▶ ", palette::accent);
  block.title.push("LOG.MATRIX", palette::title_bold);
  block.render(buf, area);
  Line line;
  if (editing) {
    line.push("/ ", palette::warn).push(std::string(search), palette::title_bold).push("_", palette::warn);
    line.push("    [Enter] commit  [Esc] cancel", palette::muted);
  } else {
    line.push("level ", palette::dim).push("[", palette::dim);
    // Selector 2 and any value not listed are labelled INFO+.
    switch (selector) {
      case 3: line.push("WARN+", palette::warn); break;
      case 4: line.push("ERR", palette::alert); break;
      case 1: line.push("DEBUG+", palette::title_bold); break;
      default: line.push("INFO+", palette::title_bold); break;
    }
    line.push("]   ", palette::dim).push("match ", palette::dim).push("[", palette::dim);
    if (search.empty()) {
      line.push("*", palette::title_bold);
    } else {
      line.push(fmt::format("/{}/", search), palette::warn);
    }
    line.push("]   ", palette::dim).push("kind ", palette::dim).push("[", palette::dim).push("*", palette::title_bold);
    line.push("]   ", palette::dim).push("follow ", palette::dim).push("[", palette::dim);
    line.push(frozen ? "PAUSED" : "ON", frozen ? palette::warn : palette::title_bold).push("]", palette::dim);
  }
  // Only one line is drawn; the 3-row panel leaves exactly one inner row between its borders.
  widgets::render_line(buf, block.inner(area), line);
}

void render_logs_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const LogLine> rows,
                     std::string_view search, uint8_t selector, bool frozen, bool editing, uint64_t dropped) {
  // The layout is the panel, then the list taking all the remaining height, then a 2-row footer of
  // which only the first row is used.
  const auto parts = widgets::split(area, widgets::Direction::Vertical,
                                    {widgets::Constraint::length(3), widgets::Constraint::min(0),
                                     widgets::Constraint::length(2)});
  render_log_matrix(buf, parts[0], selector, frozen, search, editing);

  widgets::Block list;
  list.border_style = palette::border;
  list.render(buf, parts[1]);
  const widgets::Rect inner = list.inner(parts[1]);
  // The search is lowered once here for all rows, as log_line_matches expects.
  const std::string needle = ascii_lower(search);
  // These pointers point into `rows` and are valid only while the caller's vector lives.
  std::vector<const LogLine*> passing;
  for (const LogLine& row : rows) {
    if (log_line_passes(row, selector, needle)) passing.push_back(&row);
  }
  // An empty ring and an over-strict filter get separate messages, and the filter hint depends on
  // whether a search is active.
  if (rows.empty()) {
    widgets::render_empty_state(buf, inner, "no log lines yet", "publish_log() on any registered daemon will appear here");
  } else if (passing.empty()) {
    if (search.empty()) {
      widgets::render_empty_state(buf, inner, "no log lines at this threshold", "press [f] to lower the level filter");
    } else {
      widgets::render_empty_state(buf, inner, "no log lines match the current filters",
                                  "press [/] to edit the search or [f] to lower the level");
    }
  } else {
    // Keeps the tail of the list. For example, 50 passing rows in 20 rows of height draws indices
    // 30..49, with the newest at the bottom.
    const size_t shown = std::min<size_t>(passing.size(), inner.height);
    widgets::Paragraph p;
    for (size_t i = passing.size() - shown; i < passing.size(); ++i) p.lines.push_back(log_line(*passing[i]));
    p.render(buf, inner);
  }

  // The footer is clamped to a single row.
  const widgets::Rect footer{parts[2].x, parts[2].y, parts[2].width, std::min<uint16_t>(parts[2].height, 1)};
  const auto halves = widgets::split(footer, widgets::Direction::Horizontal,
                                     {widgets::Constraint::min(0), widgets::Constraint::length(kFooterRight)});
  // The counts are the passing and total rows, not the number that fitted on screen.
  Line left(fmt::format("{}/{} lines  ·  ", passing.size(), rows.size()), palette::dim);
  left.push(frozen ? "frozen snapshot" : "live snapshot", frozen ? palette::warn : palette::muted);
  left.push("  ·  ", palette::dim).push(fmt::format("{} dropped", dropped), palette::title_bold);
  widgets::render_line(buf, halves[0], left);
  Line right("[/] ", palette::title_bold);
  right.push("search   ", palette::muted).push("[f] ", palette::title_bold).push("filter   ", palette::muted);
  right.push("[p] ", palette::title_bold).push("pause", palette::muted);
  widgets::render_line(buf, halves[1], right, widgets::Alignment::Right);
}

void render_logs(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // Both branches produce a vector that the draw uses for this frame, so the live ring can move on
  // while drawing.
  const std::vector<LogLine> rows = app.logs_paused ? *app.logs_paused : app.parts().rings.logs->copy();
  render_logs_tab(buf, area, rows, app.logs_search, app.logs_level, app.logs_paused.has_value(),
                  app.logs_search_editing, app.logs_dropped());
}

namespace {

// The first press freezes a copy of the ring at that moment; the second drops it and the tab
// returns to the live ring.
void pause_logs(App& app) {
  if (app.logs_paused) {
    app.logs_paused.reset();
  } else {
    app.logs_paused = app.parts().rings.logs->copy();
  }
}

// DEBUG+, INFO+, WARN+, ERR, and round again.
void next_level(App& app) { app.logs_level = app.logs_level >= 4 ? 1 : static_cast<uint8_t>(app.logs_level + 1); }

// Esc leaves through return_from_logs; the lettered keys carry their help entry and footer hint.
constexpr TabKey kLogsKeys[] = {
    {.code = term::KeyCode::Esc, .run = [](App& app) { app.return_from_logs(); }},
    {.ch = U'f', .run = next_level, .help = &kFilterHelp, .hint = {"f", " filter   "}},
    {.ch = U'p', .run = pause_logs, .help = &kPauseHelp, .hint = {"p", " pause   "}},
    {.ch = U'/', .run = [](App& app) { app.logs_search_editing = true; }, .help = &kSearchHelp,
     .hint = {"/", " search   "}},
    {.ch = U'e', .run = export_current_view, .help = &kExportHelp, .hint = {"e", " export   "}},
};

}  // namespace

// There is no cursor field because the list always shows the newest rows.
constexpr TabDescriptor kLogsTab{
    .title = "LOGS",
    .key = U'0',
    .draw = render_logs,
    .keys = kLogsKeys,
    .export_view = [](App& app) { export_logs(app); },
};

}  // namespace qel::drox::tabs
