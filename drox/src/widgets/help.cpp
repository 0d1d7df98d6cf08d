#include "drox/src/widgets/help.hpp"

#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/clear.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <array>

namespace qel::drox::widgets {
namespace {

constexpr HelpRow kNavigation[] = {
    {"1-9, 0", "jump to tab (0 = LOGS)"},
    {"X", "FAILURES tab (not in the tab bar)"},
    {":", "open cluster picker"},
    {"Enter",
     "BLOBS: blob detail · NODES/QEL.MAP/DATAFORTS: node page · DAEMONS/GROUPS/MIGRATIONS: daemon page · "
     "NODE→DAEMON, DAEMON→NODE/SIBLING"},
    {"Esc", "close page / modal / search prompt · LOGS: back from a jump (never quits)"},
    {"b", "DATAFORTS: jump to BLOBS"},
    {"l", "NODES/DAEMONS/GROUPS/DATAFORTS + node/daemon page: jump to LOGS filtered for the cursored id"},
    {"Tab / ◂▸", "cycle tab"},
    {"↓ / ↑", "cursor down / up (also j/k or s/w)"},
    {"g / G", "cursor to top / bottom"},
    {"J/K · W/S", "GROUPS: group axis (uppercase moves between groups)"},
    {"f", "AUDIT/LOGS: cycle filter (ICE-only or min level)"},
    {"n", "AUDIT: cycle row limit (none/25/100)"},
    {"p", "LOGS/QRPC: pause / resume the tail"},
    {"/", "LOGS/AUDIT/FAILURES/BLOBS: substring search (Enter commit, Esc clear)"},
    {"e", "LOGS/AUDIT/FAILURES/BLOBS: export current view to ./drox-<tab>-<ts>.txt"},
    {"?", "toggle this help overlay"},
    {"q", "quit (in a modal: close it)"},
    {"Ctrl-C", "quit"},
};

constexpr HelpRow kAdmin[] = {
    {"c", "NODES: cordon (cursored node)"},
    {"C", "NODES: uncordon"},
    {"d", "NODES / DAEMONS / GROUPS: drain host (prompts for window)"},
    {"m", "NODES: enter maintenance"},
    {"M", "NODES: exit maintenance"},
    {"a", "NODES: clear avoid list"},
    {"i", "NODES: invalidate placement"},
    {"D", "NODES: drop all replicas on node"},
    {"r", "DAEMONS / GROUPS: restart all daemons on host"},
};

constexpr HelpRow kIce[] = {
    {"F", "NODES: ICE freeze cluster (prompts for ttl)"},
    {"T", "NODES: ICE thaw cluster"},
    {"A", "NODES: ICE flush avoid lists (global)"},
    {"R", "DAEMONS / GROUPS: ICE force-restart (bypass backoff)"},
    {"K", "MIGRATIONS: ICE kill migration"},
    {"E", "CHAINS: ICE force-evict (pick victim)"},
    {"O", "CHAINS: ICE force-cutover (pick target)"},
};

constexpr HelpRow kModal[] = {
    {"Enter / Space", "confirm pending action"},
    {"Esc / q", "cancel pending action"},
};

constexpr std::array<HelpSection, 4> kSections{{
    {"NAVIGATION", kNavigation},
    {"ADMIN  (audit-logged)", kAdmin},
    {"ICE  (break-glass, red modal)", kIce},
    {"MODAL", kModal},
}};

constexpr uint16_t kBoxWidth = 78;
constexpr uint16_t kBoxHeight = 44;
constexpr uint16_t kKeyColumn = 15;

}  // namespace

std::span<const HelpSection> help_sections() { return kSections; }

void help_section(Buffer& buf, const Rect& area, const HelpSection& section) {
  const Style key_style{.fg = palette::kTitle, .bold = true};
  Paragraph p;
  p.lines.push_back(Line(fmt::format("── {} ──", section.title), palette::text));
  for (const HelpRow& row : section.rows) {
    Line line(fmt::format("  {:<{}}", row.key, kKeyColumn), key_style);
    line.push(std::string(row.description), palette::text);
    p.lines.push_back(std::move(line));
  }
  p.render(buf, area);
}

void render_help(Buffer& buf, const Rect& area) {
  const Rect box = centered_clamped(area, kBoxWidth, kBoxHeight);
  Clear{}.render(buf, box);
  Block block;
  block.title = Line(" ? ", Style{.fg = palette::kAccent});
  block.title.push("DROX KEYBINDINGS", Style{.fg = palette::kTitle, .bold = true}).push(" ");
  block.border_style = Style{.fg = palette::kAccent};
  block.render(buf, box);
  const auto bands = split(block.inner(box), Direction::Vertical,
                           {Constraint::length(20), Constraint::length(10), Constraint::length(8),
                            Constraint::length(3), Constraint::min(0)});
  for (size_t i = 0; i < kSections.size(); ++i) help_section(buf, bands[i], kSections[i]);
  Line hint("[?] / [Esc] ", Style{.fg = palette::kTitle, .bold = true});
  hint.push("close help", palette::muted);
  render_line(buf, bands[4], hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
