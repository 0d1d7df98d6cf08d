/*
 * Draws the two list pickers, ICE node and cluster, on a shared frame. picker_frame makes the
 * modal and its five rows, picker_window chooses the slice of the list that fits the list row, and
 * render_footer adds the key hint. Both pickers clamp the cursor the same way picker_window does,
 * so the marker always falls on a shown row.
 */
#include "drox/src/widgets/pickers.hpp"

#include "drox/src/dataforts.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

namespace qel::drox::widgets {
namespace {

constexpr uint16_t kWidth = 64;
constexpr uint16_t kNodeHeight = 22;
constexpr uint16_t kClusterHeight = 20;

// The box, its block and its five rows: two heading lines, an empty line, the list, the footer.
std::array<Rect, 5> picker_frame(Buffer& buf, const Rect& area, uint16_t height, Line title, Color border) {
  // The list row is min(0), so it takes every inner row the four single lines leave.
  const Rect inner = modal_frame(buf, area, kWidth, height, std::move(title), border);
  return split(inner, Direction::Vertical,
               {Constraint::length(1), Constraint::length(1), Constraint::length(1), Constraint::min(0),
                Constraint::length(1)});
}

void render_footer(Buffer& buf, const Rect& row, const Style& enter) {
  Line hint("[j/k]", palette::title_bold);
  hint.push(" cursor    ", palette::muted)
      .push("[Enter]", enter)
      .push(" select    ", palette::muted)
      .push("[Esc]", palette::muted)
      .push(" cancel", palette::muted);
  render_line(buf, row, hint, Alignment::Center);
}

Line marker(bool on_cursor) { return Line(on_cursor ? "▶ " : "  ", palette::title_bold); }

}  // namespace

// Returns the half-open range [start, end) of items that fit in h rows. The cursor stays on row
// h/2 once it is past the top, until the list's end is reached. Example: with 30 items, 10 rows
// and cursor 12, end = 12 + 10 − 5 = 17 and start = 7, so the cursor sits on row 5; cursor 28
// gives end 30 and start 20. A cursor past the end counts as the last item.
std::pair<uint64_t, uint64_t> picker_window(uint64_t n, uint64_t cursor, uint64_t h) {
  if (n == 0) return {0, 0};
  const uint64_t k = std::min(cursor, n - 1);
  const uint64_t end = std::min(n, k < h / 2 ? h : k + h - h / 2);
  return {end > h ? end - h : 0, end};
}

void render_pick_node(Buffer& buf, const Rect& area, const PickNodeModal& picker, std::span<const uint64_t> candidates,
                      const grivix::GrivixStateSnapshot& state) {
  Line title(" ❄ ", palette::alert);
  title.push("ICE  PICK NODE", palette::alert_bold).push(" ");
  const auto rows = picker_frame(buf, area, kNodeHeight, std::move(title), palette::kAlert);
  // Evict asks for a holder to drop; any other mode reads as a cutover target in both the heading
  // and the explanation.
  const bool evict = picker.mode == PickMode::Evict;
  render_line(buf, rows[0],
              Line(evict ? fmt::format("ICE  pick holder to evict on chain.0x{:x}", picker.chain)
                         : fmt::format("ICE  pick cutover target for chain.0x{:x}", picker.chain),
                   palette::alert_bold),
              Alignment::Center);
  render_line(buf, rows[1],
              Line(evict ? "the picked holder drops its replica; the chain falls under desired_count"
                         : "the chain's elected leader emits RequestPlacement → target on commit",
                   palette::muted),
              Alignment::Center);
  const Rect list = rows[3];
  if (candidates.empty()) {
    render_line(buf, list, Line("no peers to pick from", palette::muted));
  } else {
    // This is the same clamp as in picker_window, so the marker lands on a row inside the window.
    const uint64_t shown = std::min<uint64_t>(picker.cursor, candidates.size() - 1);
    const auto [start, end] = picker_window(candidates.size(), picker.cursor, list.height);
    Paragraph p;
    for (uint64_t i = start; i < end; ++i) {
      const uint64_t id = candidates[i];
      const bool on = i == shown;
      Line line = marker(on);
      for (Span& s : tabs::id_spans(tabs::hex_id(id), on ? palette::title_bold : palette::text)) {
        line.spans.push_back(std::move(s));
      }
      // A candidate without a node record shows only its id. Health 0 shows in accent, 1 in warn
      // and any other named value in alert; a byte health_name gives no name for shows a dim dash.
      if (auto node = state.nodes.find(id); node != state.nodes.end()) {
        const auto health = health_name(node->second.health);
        if (health) {
          const Color c = node->second.health == 0   ? palette::kAccent
                          : node->second.health == 1 ? palette::kWarn
                                                     : palette::kAlert;
          line.push(" · ", palette::dim).push(std::string(*health), Style{.fg = c});
        } else {
          line.push(" · —", palette::dim);
        }
        if (node->second.rtt_ms) line.push(fmt::format("  RTT {}ms", *node->second.rtt_ms), palette::muted);
      }
      p.lines.push_back(std::move(line));
    }
    p.render(buf, list);
  }
  render_footer(buf, rows[4], palette::alert);
}

void render_cluster_picker(Buffer& buf, const Rect& area, std::span<const Bookmark> bookmarks, std::string_view active,
                           uint64_t cursor) {
  Line title(" : ", palette::accent);
  title.push("CLUSTER", palette::title_bold).push(" ");
  const auto rows = picker_frame(buf, area, kClusterHeight, std::move(title), palette::kAccent);
  render_line(buf, rows[0], Line("pick a cluster context", palette::title_bold), Alignment::Center);
  render_line(buf, rows[1], Line("edit `bookmarks.toml` to add / remove / pin entries", palette::muted),
              Alignment::Center);
  const Rect list = rows[3];
  // The list is one longer than the bookmarks: index 0 is the built-in local entry, and index i
  // shows bookmark i − 1.
  const uint64_t n = bookmarks.size() + 1;
  const uint64_t shown = std::min(cursor, n - 1);
  const auto [start, end] = picker_window(n, cursor, list.height);
  const Style active_style{.fg = palette::kWarn};
  Paragraph p;
  for (uint64_t i = start; i < end; ++i) {
    const bool on = i == shown;
    Line line = marker(on);
    if (i == 0) {
      line.push("local", on ? palette::title_bold : palette::text);
      line.push("    in-process Grivix runtime", palette::muted);
      // The active marker is set by name, so it follows the active context, not the cursor.
      if (active == "local") line.push("    ◀ active", active_style);
    } else {
      const Bookmark& b = bookmarks[i - 1];
      line.push(b.name, on ? palette::title_bold : palette::text);
      if (b.pinned) line.push("  📌", active_style);
      line.push(fmt::format("    {}", b.endpoint), palette::muted);
      if (b.name == active) line.push("    ◀ active", active_style);
    }
    p.lines.push_back(std::move(line));
  }
  p.render(buf, list);
  render_footer(buf, rows[4], palette::title_bold);
}

}  // namespace qel::drox::widgets
