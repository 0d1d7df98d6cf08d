/*
 * Draws the GROUPS tab: the daemons grouped by group_view as a tree on the left (46% of the width)
 * and, on the right, the member under the two cursors in detail, and it handles the group and
 * member cursor keys. The detail stacks identity lines, a NODE panel for the daemon's host built
 * by host_card, a log tail filtered to the daemon's id, and a key legend. render_groups builds the
 * local node's row from the App's host figures and copies the log ring before drawing.
 * groups_cursor_keys and open_member_under_cursor each re-read app.groups() and check the two
 * cursors against it. capacity_gauge, render_host_node_panel and host_card sit outside the
 * anonymous namespace.
 */
#include "drox/src/tabs/groups.hpp"

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/tabs/daemons.hpp"
#include "drox/src/tabs/logs.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;


// How one member row looks: its glyph, its role word, and the colour both take.
struct RoleLook {
  std::string_view glyph;
  std::string word;
  widgets::Color color;
};

// Solo breaks out to the shared return at the end, which also catches any role value outside the
// listed cases; the replica, warm and fork words carry the member's index.
RoleLook role_look(const GroupMember& m) {
  switch (m.role) {
    case MemberRole::Replica: return {"□", fmt::format("m[{}] idle", m.index), palette::kTitle};
    case MemberRole::StandbyActive: return {"●", "active", palette::kTitle};
    case MemberRole::StandbyWarm: return {"○", fmt::format("warm[{}]", m.index), palette::kInfo};
    case MemberRole::Fork: return {"┝", fmt::format("fork[{}]", m.index), palette::kWarn};
    case MemberRole::Solo: break;
  }
  return {"◆", "solo", palette::kText};
}

Line group_header(const DaemonGroup& g) {
  Line line("┌─ ", palette::border);
  switch (g.kind) {
    case GroupKind::Standalone:
      line.push("STANDALONE", Style{.fg = palette::kMuted, .bold = true});
      line.push(" ", palette::dim).push(fmt::format("· {}", g.name), palette::dim);
      break;
    case GroupKind::Replica:
      line.push("REPLICA", palette::title_bold);
      line.push(" ", palette::dim).push(fmt::format("· {} · {} members", g.name, g.members.size()), palette::dim);
      break;
    case GroupKind::Standby:
      line.push("STANDBY", Style{.fg = palette::kInfo, .bold = true});
      line.push(" ", palette::dim)
          .push(fmt::format("· {} · 1 active + {} warm", g.name, g.members.size() - 1), palette::dim);
      break;
    case GroupKind::Fork:
      line.push("FORK", Style{.fg = palette::kWarn, .bold = true});
      line.push(" ", palette::dim)
          .push(fmt::format("· {} · parent @ seq={} · {} forks", g.name, g.fork_seq, g.members.size()), palette::dim);
      break;
  }
  return line;
}

// A panel with only its top border: the rule across the first row, the title over its left end.
void top_rule(widgets::Buffer& buf, const widgets::Rect& area, const Line& title) {
  // The rule is built from area.width copies of "─", drawn first so the title overwrites its left
  // end.
  std::string rule;
  for (uint16_t i = 0; i < area.width; ++i) rule += "─";
  buf.put_str(area.x, area.y, rule, palette::border, area.width);
  buf.put_line(area.x, area.y, title, area.width);
}

Line label_line(std::string_view label, std::string value) {
  Line line(std::string(label), palette::dim);
  line.push(std::move(value), palette::text);
  return line;
}

// The lifecycle line's value: the runtime reports a daemon as down or running.
std::string lifecycle_text(const grivix::DaemonView& d) {
  // Status 2 shows the running age from since_ms; every other status takes its word from
  // daemon_state_word.
  if (d.status == 2) return fmt::format("Running · age {}", format_duration(d.since_ms));
  return std::string(daemon_state_word(d.status));
}

Style level_style(uint8_t level) {
  // Levels 0 and 1 are muted, 2 accent, 3 warn, and 4 or higher alert.
  switch (level) {
    case 0:
    case 1: return palette::muted;
    case 2: return palette::accent;
    case 3: return palette::warn;
    default: return palette::alert;
  }
}

// Every level from 4 up is named ERROR, in step with level_style's alert colour.
std::string_view tail_level_name(uint8_t level) { return level >= 4 ? "ERROR" : log_level_name(level); }

Style health_text_style(const std::optional<std::string_view>& health) {
  // Only these three exact words get a colour; no health, or any other word, gets dim.
  if (health == "Healthy") return palette::accent;
  if (health == "Degraded") return palette::warn;
  if (health == "Unreachable") return palette::alert;
  return palette::dim;
}

}  // namespace

void render_host_node_panel(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& card,
                            PercentRounding rounding) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("NODE", "");
  // The empty counts span that panel_title appends is dropped and replaced by the node id and
  // "local" or "remote".
  block.title.spans.pop_back();
  block.title.push("    " + card.id_text(), palette::text);
  if (card.is_local) {
    block.title.push("    local", palette::info);
  } else {
    block.title.push("    remote", palette::muted);
  }
  block.render(buf, area);
  widgets::Paragraph p;
  // Health counts as known only when health_text_style gave it a non-dim colour, so an
  // unrecognised word shows as "—" rather than its raw text.
  const bool known_health = health_text_style(card.health).fg != palette::kDim;
  p.lines.push_back(Line(fmt::format("  {:<12}", "health"), palette::dim)
                        .push(known_health ? std::string(*card.health) : "—", health_text_style(card.health)));
  Line cpu(fmt::format("  {:<12}", "cpu_1m"), palette::dim);
  if (card.cpu_1m) {
    const double c = *card.cpu_1m;
    // Load of 2.0 or more is alert, 1.0 or more warn, else accent: 1.4 shows as warn.
    cpu.push(fmt::format("{:.2f}", c),
             Style{.fg = c >= 2.0 ? palette::kAlert : c >= 1.0 ? palette::kWarn : palette::kAccent});
  } else {
    cpu.push("—", palette::dim);
  }
  p.lines.push_back(std::move(cpu));
  p.lines.push_back(capacity_gauge("memory", card.memory_used, card.memory_total, rounding));
  p.lines.push_back(capacity_gauge("disk", card.disk_used, card.disk_total, rounding));
  p.lines.emplace_back();
  p.lines.emplace_back("  capabilities", palette::dim);
  // Capabilities follow a blank line, one per line, with a dash when there are none.
  if (card.caps.empty()) p.lines.emplace_back("      —", palette::dim);
  for (const std::string& tag : card.caps) p.lines.push_back(Line("      ", palette::dim).push(tag, palette::text));
  p.render(buf, block.inner(area));
}

widgets::Line capacity_gauge(std::string_view label, std::optional<uint64_t> used, std::optional<uint64_t> total,
                             PercentRounding rounding) {
  Line line(fmt::format("  {:<12}", label), palette::dim);
  // A missing figure or a zero total shows a dash, which also keeps the division below away from
  // zero.
  if (!used || !total || *total == 0) return line.push("—", palette::dim);
  // The ratio is capped at 1.0, so overfull figures read 100%. With used 9 and total 10, r is 0.9,
  // the gauge shows 90% in warn (85% up to but not including 95%).
  const double r = std::min(static_cast<double>(*used) / static_cast<double>(*total), 1.0);
  // Nearest rounds and the other mode truncates: r = 0.996 gives 100% with Nearest and 99%
  // otherwise.
  const auto p = static_cast<uint16_t>(rounding == PercentRounding::Nearest ? std::lround(r * 100.0)
                                                                             : static_cast<long>(r * 100.0));
  const widgets::Color color = r >= 0.95 ? palette::kAlert : r >= 0.85 ? palette::kWarn : palette::kTitle;
  line.spans.push_back(gauge_bar(p, 12, color));
  line.push(fmt::format("  {:>3}%  ", p), palette::text);
  line.push(fmt::format("{} / {}", format_bytes_spaced(*used), format_bytes_spaced(*total)), palette::muted);
  return line;
}

// Collects this daemon's lines in ring order, then keeps the last n of them: 7 lines with n = 3
// give indexes 4 to 6, fewer than n lines give all of them, and n = 0 gives none.
std::vector<widgets::Line> daemon_log_tail(std::span<const LogLine> rows, uint64_t id, size_t n) {
  std::vector<const LogLine*> mine;
  for (const LogLine& row : rows) {
    if (row.daemon == id) mine.push_back(&row);
  }
  std::vector<Line> out;
  for (size_t i = mine.size() - std::min(n, mine.size()); i < mine.size(); ++i) {
    const LogLine& row = *mine[i];
    Line line(fmt::format("  {}  ", log_time_of_day(row.ts_ms)), palette::dim);
    line.push(std::string(tail_level_name(row.level)), level_style(row.level));
    line.push("  ", palette::dim).push(row.message, palette::text);
    out.push_back(std::move(line));
  }
  return out;
}

std::string lifecycle_debug_text(const grivix::DaemonLifecycleView& lifecycle) {
  using L = grivix::DaemonLifecycleView;
  // Each waiting lifecycle shows its until_ms; the doubled braces print literal braces through
  // fmt. Any other lifecycle reads "Idle".
  if (const auto* b = std::get_if<L::BackingOff>(&lifecycle.body)) {
    return fmt::format("BackingOff {{ until_ms: {} }}", b->until_ms);
  }
  if (const auto* c = std::get_if<L::CrashLooping>(&lifecycle.body)) {
    return fmt::format("CrashLooping {{ until_ms: {} }}", c->until_ms);
  }
  return "Idle";
}

DatafortRow host_card(const grivix::GrivixStateSnapshot& state, uint64_t host, const DatafortRow& local) {
  // The local host returns the local row unchanged, so local and remote hosts share one panel.
  if (host == local.node_id) return local;
  DatafortRow card;
  card.node_id = host;
  const std::string id_text = fmt::format("0x{:x}", host);
  const auto it = state.nodes.find(host);
  // A host the state does not know keeps only its id and, when there is one, a fixture name as
  // label.
  if (it == state.nodes.end()) {
    if (const auto name = fixture_node_name(id_text)) card.label = std::string(*name);
    return card;
  }
  const grivix::NodeView& node = it->second;
  std::set<std::string> tags;
  // Figures and capabilities come only from a node that has a report; without one the card keeps
  // empty figures and caps, but still gets a label and health. The std::set hands the caps over
  // sorted and without duplicates.
  if (node.report) {
    card.cpu_1m = node.report->cpu_1m;
    card.memory_used = node.report->memory.used;
    card.memory_total = node.report->memory.total;
    card.disk_used = node.report->disk.used;
    card.disk_total = node.report->disk.total;
    tags = node.report->caps;
  }
  card.caps.assign(tags.begin(), tags.end());
  card.label = node_label(id_text, tags);
  card.health = health_name(node.health);
  return card;
}

void render_no_daemon_selected(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block = titled_panel("DAEMON");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no daemon selected",
                              "details appear here once a daemon registers");
}

void render_group_controls(widgets::Buffer& buf, const widgets::Rect& area) {
  // A zero-height area draws nothing, a one-row area only the rule, and the key legend needs a
  // second row.
  if (area.height == 0) return;
  top_rule(buf, area, Line("CONTROLS  ", palette::dim));
  Line keys("[w/s] ", palette::title_bold);
  keys.push("member   ", palette::muted).push("[W/S] ", palette::title_bold).push("group    ", palette::muted);
  keys.push("[r] ", palette::title_bold).push("restart   ", palette::muted);
  keys.push("[d] ", palette::title_bold).push("drain", palette::muted);
  if (area.height > 1) widgets::render_line(buf, widgets::Rect{area.x, static_cast<uint16_t>(area.y + 1), area.width, 1}, keys);
}

void render_group_detail(widgets::Buffer& buf, const widgets::Rect& area, const std::vector<DaemonGroup>& view,
                         uint64_t group_cursor, uint64_t member_cursor, const grivix::GrivixStateSnapshot& state,
                         const DatafortRow& local, std::span<const LogLine> logs) {
  // The raw cursors are checked here, unlike the list title, which clamps them; an out-of-range
  // cursor shows the placeholder panel.
  if (group_cursor >= view.size() || member_cursor >= view[group_cursor].members.size()) {
    render_no_daemon_selected(buf, area);
    return;
  }
  const DaemonGroup& g = view[group_cursor];
  const GroupMember& m = g.members[member_cursor];
  const grivix::DaemonView& d = *m.daemon;

  widgets::Block outer = titled_panel("DAEMON ");
  outer.title.push(short_hex_id(m.id) + " ", palette::text).push(fmt::format("· {}", g.name), palette::info);
  outer.render(buf, area);

  const DatafortRow card = host_card(state, d.host, local);
  // The NODE panel's height grows with the caps, capped at 5: no caps gives 10 rows, 3 caps 12,
  // and 8 caps 14. The log tail takes whatever the 8 identity rows, the node panel and the 3
  // control rows leave.
  const uint16_t node_rows = card.caps.empty() ? 10 : static_cast<uint16_t>(std::min<size_t>(card.caps.size(), 5) + 9);
  const auto parts = widgets::split(outer.inner(area), widgets::Direction::Vertical,
                                    {Constraint::length(8), Constraint::length(node_rows), Constraint::min(0),
                                     Constraint::length(3)});

  widgets::Paragraph lines;
  lines.lines.push_back(label_line("identity   ", "ent." + short_hex_id(m.id)));
  lines.lines.push_back(label_line("lineage    ", group_lineage_text(g)));
  lines.lines.push_back(label_line("role       ", member_role_text(m)));
  lines.lines.push_back(label_line("kind       ", g.name));
  lines.lines.push_back(label_line("lifecycle  ", lifecycle_text(d)));
  lines.lines.push_back(label_line("health     ", std::string(daemon_health_word(d.health, "Unknown"))));
  Line placement("placement  ", palette::dim);
  for (widgets::Span& s : id_spans(fmt::format("0x{:x}", d.host), palette::text)) placement.spans.push_back(std::move(s));
  // The runtime does not measure a daemon's saturation.
  placement.push(" · saturation —", palette::text);
  lines.lines.push_back(std::move(placement));
  lines.lines.push_back(label_line("restart    ", lifecycle_debug_text(d.lifecycle)));
  lines.render(buf, parts[0]);

  // The groups detail rounds percentages to the nearest whole number.
  render_host_node_panel(buf, parts[1], card, PercentRounding::Nearest);

  const widgets::Rect tail_area = parts[2];
  if (tail_area.height > 0) {
    Line title("LOG.TAIL  ", palette::title);
    title.push("daemon " + short_hex_id(m.id), palette::info);
    top_rule(buf, tail_area, title);
    // The tail's text starts one row below its rule.
    const widgets::Rect inner{tail_area.x, static_cast<uint16_t>(tail_area.y + 1), tail_area.width,
                              static_cast<uint16_t>(tail_area.height - 1)};
    widgets::Paragraph p;
    // Asks for as many lines as the tail has rows, at least one.
    p.lines = daemon_log_tail(logs, m.id, std::max<size_t>(inner.height, 1));
    if (p.lines.empty()) p.lines.emplace_back("  no log lines for this daemon yet", palette::dim);
    p.render(buf, inner);
  }
  render_group_controls(buf, parts[3]);
}

void render_group_list_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("DAEMONS", "");
  block.title.spans.back().text = "   0 registered";
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no daemons registered yet", "register via the GrivixDaemonSdk");
}

void render_groups_tab(widgets::Buffer& buf, const widgets::Rect& area, const grivix::GrivixStateSnapshot& state,
                       uint64_t group_cursor, uint64_t member_cursor, const DatafortRow& local,
                       std::span<const LogLine> logs) {
  const auto [left, right] =
      widgets::split(area, widgets::Direction::Horizontal, {Constraint::percentage(46), Constraint::percentage(54)});
  const std::vector<DaemonGroup> view = group_view(state.daemons);
  if (view.empty()) {
    render_group_list_empty(buf, left);
  } else {
    const uint64_t groups = view.size();
    // The title clamps the cursors and shows 1-based positions; a group with no members shows "mbr
    // 0/0".
    const uint64_t g = std::min<uint64_t>(group_cursor, groups - 1);
    const uint64_t members = view[g].members.size();
    const uint64_t m = members == 0 ? 0 : std::min<uint64_t>(member_cursor, members - 1) + 1;
    uint64_t total = 0;
    for (const DaemonGroup& group : view) total += group.members.size();
    widgets::Block block;
    block.border_style = palette::border;
    block.title = widgets::panel_title("DAEMONS", "");
    block.title.spans.back().text = fmt::format("   {} live · {} groups", total, groups);
    block.title.push(fmt::format("    grp {}/{} · mbr {}/{}", g + 1, groups, m, members), palette::muted);
    block.render(buf, left);
    widgets::Paragraph p;
    for (size_t gi = 0; gi < view.size(); ++gi) {
      const DaemonGroup& group = view[gi];
      if (gi > 0) p.lines.emplace_back();
      p.lines.push_back(group_header(group));
      for (size_t mi = 0; mi < group.members.size(); ++mi) {
        const GroupMember& member = group.members[mi];
        // The marker compares the raw cursors, so a cursor past the end marks no row.
        const bool marked = gi == group_cursor && mi == member_cursor;
        const RoleLook look = role_look(member);
        // The last member of a group closes the branch with "└─".
        Line line(mi + 1 == group.members.size() ? "│  └─ " : "│  ├─ ", palette::border);
        line.push(marked ? "▶ " : "  ", palette::title);
        line.push(std::string(look.glyph), Style{.fg = look.color}).push(" ");
        line.push(fmt::format("{:<10}", short_hex_id(member.id)), marked ? palette::title_bold : palette::text);
        line.push(" ").push(fmt::format("{:<12}", look.word), Style{.fg = look.color}).push("  ");
        line.push(std::string(daemon_health_word(member.daemon->health, "Unknown")),
                  Style{.fg = daemon_health_color(member.daemon->health, palette::kDim)});
        p.lines.push_back(std::move(line));
      }
    }
    p.render(buf, block.inner(left));
  }
  render_group_detail(buf, right, view, group_cursor, member_cursor, state, local, logs);
}

void render_groups(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // The local row is given its label, "Healthy" and is_local here rather than from the host
  // figures.
  DatafortRow local = local_datafort_row(app.local_node_id, app.host_figures());
  local.label = "local";
  local.health = "Healthy";
  local.is_local = true;
  const std::vector<LogLine> logs = app.parts().rings.logs->copy();
  render_groups_tab(buf, area, app.state(), app.group_cursor, app.member_cursor, local, logs);
}

namespace {

constexpr KeyHelp kGroupAxisHelp{HelpGroup::Navigation, 10, "J/K · W/S",
                                 "GROUPS: group axis (uppercase moves between groups)"};

// Two cursors: ↓/↑ and J/K or S/W move between groups (to a group's first member), j/k or s/w
// within the group; g and G go to the first and the very last member.
bool groups_cursor_keys(App& app, const term::Key& key) {
  using term::KeyCode;
  const auto view = app.groups();
  uint64_t& group = app.group_cursor;
  uint64_t& member = app.member_cursor;
  // With no groups both cursors go to 0; otherwise the group is clamped to the last group and the
  // member to that group's last row.
  auto clamp = [&] {
    if (view.empty()) {
      group = member = 0;
      return;
    }
    group = std::min<uint64_t>(group, view.size() - 1);
    member = std::min<uint64_t>(member, last_row_of(view[group].members.size()));
  };
  const bool next_group = key.code == KeyCode::Down || key.is_char(U'J') || key.is_char(U'S');
  const bool prev_group = key.code == KeyCode::Up || key.is_char(U'K') || key.is_char(U'W');
  if (next_group) {
    // Moving down guards against wrapping at UINT64_MAX before the clamp pulls the cursor back
    // into range; a move between groups always starts at the group's first member.
    if (group < UINT64_MAX) ++group;
    member = 0;
    clamp();
  } else if (prev_group) {
    // Moving up only decrements and resets the member; no clamp runs here.
    if (group > 0) --group;
    member = 0;
  } else if (key.is_char(U'j') || key.is_char(U's')) {
    if (member < UINT64_MAX) ++member;
    clamp();
  } else if (key.is_char(U'k') || key.is_char(U'w')) {
    if (member > 0) --member;
  } else if (key.is_char(U'g')) {
    group = member = 0;
  } else if (key.is_char(U'G')) {
    if (!view.empty()) {
      // G lands on the last member of the last group; with no groups it changes nothing.
      group = view.size() - 1;
      member = last_row_of(view.back().members.size());
    }
  } else {
    // Any other key is left unconsumed and returns false; every handled key returns true.
    return false;
  }
  return true;
}

void open_member_under_cursor(App& app) {
  const auto view = app.groups();
  // The cursors are checked against a fresh view before the member is read, so out-of-range
  // cursors open nothing.
  if (app.group_cursor >= view.size() || app.member_cursor >= view[app.group_cursor].members.size()) return;
  const GroupMember& m = view[app.group_cursor].members[app.member_cursor];
  app.open_daemon_page(m.id, *m.daemon);
}

// The W entry has no action of its own: it supplies only help and a hint, and the movement is done
// by groups_cursor_keys.
constexpr TabKey kGroupsKeys[] = {
    {.code = term::KeyCode::Enter, .run = open_member_under_cursor, .hint = {"Enter", " daemon   "}},
    {.ch = U'W', .help = &kGroupAxisHelp, .hint = {"W/S", " group   "}},
    {.ch = U'r', .run = stage_restart_host, .help = &kRestartHelp, .hint = {"r", " restart   "}},
    {.ch = U'R', .run = stage_force_restart, .help = &kForceRestartHelp, .hint = {"R", " ICE restart   "}},
    {.ch = U'd', .run = stage_drain_host, .help = &kDrainHelp},
    {.ch = U'l', .run = logs_of_selected_daemon, .help = &kLogsJumpHelp},
};

}  // namespace

// The tab supplies its own cursor_keys in place of a single cursor field and last-row bound, since
// it keeps two cursors.
constexpr TabDescriptor kGroupsTab{
    .title = "GROUPS",
    .key = U'4',
    .draw = render_groups,
    .cursor_keys = groups_cursor_keys,
    .keys = kGroupsKeys,
};

}  // namespace qel::drox::tabs
