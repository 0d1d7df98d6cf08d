#pragma once
// The LOGS tab: the tail of the LOGS ring, one line per log line (time of day, level, a marker
// glyph for the kind of event, source, message), under the LOG.MATRIX panel (threshold, search,
// follow state) and above a footer with the counts. The list always shows the newest lines that
// pass the level threshold and the search; a frozen copy, when the operator paused the view, is
// drawn instead of the live ring. Drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// A level's 5-character name ("DEBUG", "INFO ", "WARN ", "ERROR"; "?    " for level 0 and any
// unknown level) and its colour.
std::string_view log_level_name(uint8_t level);
widgets::Color log_level_color(uint8_t level);
// 0 for levels 0 and 1, 1 INFO, 2 WARN, 3 ERROR.
uint8_t log_level_rank(uint8_t level);
// The lowest rank the level selector lets through: 1 DEBUG+ (0) .. 4 ERR (3).
uint8_t log_min_rank(uint8_t selector);

struct LogMarker {
  std::string_view glyph;
  widgets::Color color;
};
// By level first (DEBUG ·, WARN ▲, ERROR ✗), else by the first group of words the message holds.
LogMarker log_line_marker(const LogLine& row);

// Whether the lowered `needle` occurs, ignoring ASCII case, in the message, else in "0x{daemon}",
// else in "0x{node}". An empty needle matches.
bool log_line_matches(const LogLine& row, std::string_view needle);
// Whether the row passes the selector's threshold and the search (lowered).
bool log_line_passes(const LogLine& row, uint8_t selector, std::string_view needle);

// Who a line is about: "daemon.0x{}" when it names a daemon, else "node.0x{}" when it names a
// node, else "substrate".
std::string log_source(const LogLine& row);

// "HH:MM:SS.mmm" of the UTC time of day of `ts_ms`.
std::string log_time_of_day(uint64_t ts_ms);

void render_log_matrix(widgets::Buffer& buf, const widgets::Rect& area, uint8_t selector, bool frozen,
                       std::string_view search, bool editing);

// `rows` oldest first; `dropped` the lines the console lost (shown in the footer).
void render_logs_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const LogLine> rows,
                     std::string_view search, uint8_t selector, bool frozen, bool editing, uint64_t dropped);

// The tab as the App holds it: the frozen copy or a fresh copy of the ring.
void render_logs(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
