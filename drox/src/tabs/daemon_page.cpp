/*
 * Draws the page of one daemon from a state copy, its log lines and the local node id.
 * render_daemon_page_view splits the area into a fixed 12-line top strip, a GROUP section sized to
 * its row list, a log tail that takes the rest, and a two-line footer. The top strip holds the
 * identity card alone, or splits it half and half with the migration panel when page_migration
 * finds an unfinished migration that the daemon originates. daemon_group_rows builds the GROUP
 * rows that both the section and daemon_page_row_count read, so the key layer's cursor bound and
 * the drawn list come from the same list.
 */
#include "drox/src/tabs/daemon_page.hpp"

#include "drox/src/app.hpp"
#include "drox/src/group_view.hpp"
#include "drox/src/tabs/daemons.hpp"
#include "drox/src/tabs/groups.hpp"
#include "drox/src/tabs/migrations.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;


// The first migration of the daemon that has not completed.
const grivix::MigrationRow* page_migration(const grivix::GrivixStateSnapshot& state, uint64_t id) {
  // Scans state.migrations in order and returns the first row whose origin is this daemon and
  // whose phase is below 5. The pointer points into the state copy, so it is only valid while that
  // copy lives.
  for (const grivix::MigrationRow& m : state.migrations) {
    if (m.daemon_origin == id && m.phase < 5) return &m;
  }
  return nullptr;
}

// Looks up the group and member for page.id in the group view. The member == nullptr test keeps
// the first match when the id shows up more than once.
void render_identity(widgets::Buffer& buf, const widgets::Rect& area, const DaemonPage& page,
                     const std::vector<DaemonGroup>& view) {
  const grivix::DaemonView& d = page.record;
  const DaemonGroup* group = nullptr;
  const GroupMember* member = nullptr;
  for (const DaemonGroup& g : view) {
    for (const GroupMember& m : g.members) {
      if (m.id == page.id && member == nullptr) {
        group = &g;
        member = &m;
      }
    }
  }
  // A daemon that left the state copy reads as a standalone group of one under its copied name.
  DaemonGroup alone;
  // alone and solo are declared outside the if so that group and member, which may point at them,
  // stay valid through all the drawing below.
  GroupMember solo;
  if (group == nullptr) {
    alone.name = d.name;
    solo.id = page.id;
    solo.daemon = &d;
    // alone gets a copy of solo while member points at solo itself. Both carry the same id and
    // record pointer, so either reads the same.
    alone.members.push_back(solo);
    group = &alone;
    member = &solo;
  }

  widgets::Block block = titled_panel("DAEMON");
  block.border_style = palette::accent;
  block.title.push("    " + short_hex_id(page.id), Style{.fg = palette::kText, .bold = true});
  block.title.push("    · " + group->name, palette::info);
  block.render(buf, area);

  widgets::Paragraph p;
  p.lines.push_back(daemon_page_row("identity   ", "ent." + short_hex_id(page.id), palette::text));
  p.lines.push_back(daemon_page_row("lineage    ", group_lineage_text(*group), palette::text));
  p.lines.push_back(daemon_page_row("role       ", member_role_text(*member), palette::text));
  p.lines.push_back(daemon_page_row("kind       ", group->name, palette::info));
  // A running daemon shows its age from since_ms. Any other status shows only its run state word,
  // which is "?" for an unknown status byte.
  const std::string lifecycle = d.status == grivix::kDaemonRunning
                                    ? fmt::format("Running · age {}", format_duration(d.since_ms))
                                    : std::string(daemon_state_word(d.status));
  p.lines.push_back(daemon_page_row("lifecycle  ", lifecycle, palette::accent));
  p.lines.push_back(daemon_page_row("health     ", std::string(daemon_health_word(d.health, "—")),
                                    Style{.fg = daemon_health_color(d.health, palette::kDim)}));
  Line placement("  placement  ", palette::dim);
  // The host id is written in hex and split by id_spans into spans. These are moved one by one
  // into the placement line after its label.
  for (widgets::Span& s : id_spans(fmt::format("0x{:x}", d.host), palette::text)) placement.spans.push_back(std::move(s));
  // The runtime does not measure a daemon's saturation.
  placement.push(" · saturation —", palette::text);
  p.lines.push_back(std::move(placement));
  p.lines.push_back(daemon_page_row("restart    ", lifecycle_debug_text(d.lifecycle), palette::muted));
  p.render(buf, block.inner(area));
}

}  // namespace

std::vector<DaemonGroupRow> daemon_group_rows(const grivix::GrivixStateSnapshot& state, uint64_t host, uint64_t id) {
  // The host node row always comes first, so the list is never empty and the size minus one in
  // daemon_page_row_count cannot wrap.
  std::vector<DaemonGroupRow> rows{{DaemonGroupRow::Kind::Node, host}};
  for (const DaemonGroup& group : group_view(state.daemons)) {
    for (const GroupMember& m : group.members) {
      // The inner loop only checks whether this group holds id. Once it does, every member of the
      // group, id included, is appended in member order, and the search stops at this first group.
      if (m.id != id) continue;
      for (const GroupMember& member : group.members) rows.push_back({DaemonGroupRow::Kind::Daemon, member.id});
      return rows;
    }
  }
  return rows;
}

uint64_t daemon_page_row_count(const grivix::GrivixStateSnapshot& state, uint64_t host, uint64_t id) {
  // With the host row and a three-member group the list has 4 rows, so the last row index is 3.
  // With no group holding the id it is 0.
  return daemon_group_rows(state, host, id).size() - 1;
}

widgets::Line daemon_page_row(std::string_view label, std::string value, const widgets::Style& style) {
  Line line("  " + std::string(label), palette::dim);
  line.push(std::move(value), style);
  return line;
}

std::string migration_bar(uint8_t percent, uint16_t width) {
  // percent is capped at 100, so the bar is never more than width cells full. With percent 50 and
  // width 10, filled is 50 × 10 / 100 = 5: five "█" then five "░". With 33 and width 16, 528 / 100
  // truncates to 5.
  const uint32_t p = std::min<uint32_t>(percent, 100);
  const uint32_t filled = p * width / 100;
  std::string bar;
  for (uint32_t i = 0; i < width; ++i) bar += i < filled ? "█" : "░";
  return bar;
}

void render_migration_panel(widgets::Buffer& buf, const widgets::Rect& area, const grivix::MigrationRow& m,
                            uint64_t local_node_id) {
  widgets::Block block = titled_panel("MIGRATION");
  block.title.push(fmt::format("    0x{:x}", m.source_node), palette::info);
  block.title.push("  →  ", palette::dim).push(fmt::format("0x{:x}", m.target_node), palette::info);
  block.render(buf, area);
  const widgets::Rect inner = block.inner(area);
  // role comes from the migration row against the local node id, and phase comes from the phase
  // byte; each gives a word and a colour.
  const MigrationLook role = migration_role(m, local_node_id);
  const MigrationLook phase = migration_phase(m.phase);
  widgets::Paragraph p;
  p.lines.push_back(daemon_page_row("role       ", std::string(role.word), Style{.fg = role.color}));
  p.lines.push_back(daemon_page_row("size       ", m.size ? format_bytes(*m.size) : "—", palette::text));
  p.lines.push_back(daemon_page_row("phase      ", std::string(phase.word), Style{.fg = phase.color}));
  if (m.progress) {
    // The bar width leaves 19 columns for the label and the percent text, clamped to 4..16. A
    // 40-column inner area gives 21, held to 16; a 20-column area gives 1, raised to 4.
    const auto w = static_cast<uint16_t>(std::clamp<int>(inner.width - 19, 4, 16));
    // Progress is capped at 100 again here so the printed percent matches the bar.
    const uint8_t pct = std::min<uint8_t>(*m.progress, 100);
    Line prog("  prog       ", palette::dim);
    prog.push(migration_bar(pct, w), Style{.fg = phase.color}).push(fmt::format("  {}%", pct), palette::text);
    p.lines.push_back(std::move(prog));
  } else {
    p.lines.push_back(daemon_page_row("prog       ", "—", palette::muted));
  }
  p.lines.push_back(daemon_page_row("retry      ", fmt::format("{}", m.retries), Style{.fg = retry_color(m.retries)}));
  p.lines.push_back(daemon_page_row("age        ", format_duration(m.phase_age_ms), palette::text));
  p.lines.push_back(daemon_page_row("elapsed    ", format_duration(m.elapsed_ms), palette::muted));
  p.render(buf, inner);
}

void render_daemon_group_section(widgets::Buffer& buf, const widgets::Rect& area, uint64_t id, uint64_t cursor,
                                 const std::vector<DaemonGroup>& view, const std::vector<DaemonGroupRow>& rows) {
  widgets::Block block = titled_panel("GROUP");
  block.title.push(fmt::format("    {} entries · [Enter] drill", rows.size()), palette::dim);
  block.render(buf, area);
  const widgets::Rect inner = block.inner(area);
  const uint64_t n = rows.size();
  // Nothing is drawn inside a block with no inner height. n is also checked so that n - 1 below
  // cannot wrap.
  if (inner.height == 0 || n == 0) return;
  // The cursor is clamped to the last row, so a cursor left over from a longer list still marks a
  // row.
  const uint64_t s = std::min<uint64_t>(cursor, n - 1);
  const widgets::ScrollWindow win = widgets::scroll_window(n, s, inner.height);
  widgets::Paragraph p;
  // The "▲ n more" line counts the rows hidden above the window; the "▼ n more" line below counts
  // those after it.
  if (win.start > 0) p.lines.emplace_back(fmt::format("    ▲ {} more", win.start), palette::muted);
  for (uint64_t i = win.start; i < win.end; ++i) {
    const DaemonGroupRow& row = rows[i];
    const bool selected = i == s;
    Line line(fmt::format("  {} ", selected ? "▶" : " "), palette::title_bold);
    if (row.kind == DaemonGroupRow::Kind::Node) {
      line.push("NODE  ", palette::dim);
      const Style id_style = selected ? palette::title_bold : palette::text;
      for (widgets::Span& sp : id_spans(fmt::format("0x{:x}", row.id), id_style)) {
        line.spans.push_back(std::move(sp));
      }
    } else {
      line.push("DAEMON  ", palette::dim);
      // The id is bold under the cursor, info-coloured for the page's own daemon, and plain
      // otherwise.
      line.push(short_hex_id(row.id), selected ? palette::title_bold : row.id == id ? palette::info : palette::text);
      line.push("  ", palette::dim);
      line.spans.push_back(group_member_role_span(view, row.id));
      if (row.id == id) line.push("  (this daemon)", palette::muted);
    }
    p.lines.push_back(std::move(line));
  }
  if (win.end < n) p.lines.emplace_back(fmt::format("    ▼ {} more", n - win.end), palette::muted);
  p.render(buf, inner);
}

void render_daemon_page_view(widgets::Buffer& buf, const widgets::Rect& area, const DaemonPage& page,
                             const grivix::GrivixStateSnapshot& state, std::span<const LogLine> logs,
                             uint64_t local_node_id) {
  const std::vector<DaemonGroup> view = group_view(state.daemons);
  const std::vector<DaemonGroupRow> rows = daemon_group_rows(state, page.record.host, page.id);
  // The GROUP section is two lines taller than its row list, held within 4..12. The host row plus
  // one member gives 4; a twenty-member group gives 12 and scrolls.
  const auto section = static_cast<uint16_t>(std::clamp<size_t>(rows.size() + 2, 4, 12));
  const auto [top, group, tail, footer] = widgets::split(
      area, widgets::Direction::Vertical,
      {Constraint::length(12), Constraint::length(section), Constraint::min(0), Constraint::length(2)});

  // The migration is looked up on each frame, so the panel appears and disappears as the state
  // copy changes.
  if (const grivix::MigrationRow* m = page_migration(state, page.id)) {
    const auto [card, mig] =
        widgets::split(top, widgets::Direction::Horizontal, {Constraint::percentage(50), Constraint::min(0)});
    render_identity(buf, card, page, view);
    render_migration_panel(buf, mig, *m, local_node_id);
  } else {
    render_identity(buf, top, page, view);
  }

  render_daemon_group_section(buf, group, page.id, page.cursor, view, rows);

  widgets::Block log_block = titled_panel("LOG.TAIL");
  log_block.title.push("  daemon " + short_hex_id(page.id), palette::info);
  log_block.render(buf, tail);
  const widgets::Rect log_inner = log_block.inner(tail);
  widgets::Paragraph p;
  // Asks for at most as many tail lines as the inner area is tall, and at least 1, so a
  // zero-height area still asks for one line.
  p.lines = daemon_log_tail(logs, page.id, std::max<size_t>(log_inner.height, 1));
  if (p.lines.empty()) p.lines.emplace_back("  no log lines for this daemon yet", palette::dim);
  p.render(buf, log_inner);

  if (footer.height > 0) {
    Line back("[Esc]", palette::title_bold);
    back.push(" back", palette::muted);
    // The Esc hint sits on the footer's first line, right aligned.
    widgets::render_line(buf, widgets::Rect{footer.x, footer.y, footer.width, 1}, back, widgets::Alignment::Right);
  }
}

void render_daemon_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // Nothing is drawn unless a daemon page is open.
  if (!app.daemon_page) return;
  // The log ring is copied into a local vector first, and the span handed down reads that copy for
  // the rest of the frame.
  const std::vector<LogLine> logs = app.parts().rings.logs->copy();
  render_daemon_page_view(buf, area, *app.daemon_page, app.state(), logs, app.local_node_id);
}

}  // namespace qel::drox::tabs
