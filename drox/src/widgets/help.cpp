/*
 * Builds the help overlay from the registry's key rows. The rows are grouped once into four
 * sections that last for the rest of the program. render_help draws the box, puts each section in
 * its own band and adds the close hint below them.
 */
#include "drox/src/widgets/help.hpp"

#include "drox/src/tabs/registry.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/clear.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace qel::drox::widgets {
namespace {

constexpr std::array<std::string_view, 4> kSectionTitles = {
    "NAVIGATION",
    "ADMIN  (audit-logged)",
    "ICE  (break-glass, red modal)",
    "MODAL",
};

// The sections, from the tabs' and the console's key rows.
struct HelpTable {
  std::array<std::vector<HelpRow>, 4> rows;
  std::array<HelpSection, 4> sections;
};

HelpTable build_table() {
  HelpTable table;
  for (const tabs::KeyHelp& row : tabs::help_rows()) {
    // A row's group is its section's index, 0 to 3 in the order of kSectionTitles, and rows keep
    // their registry order within a section.
    table.rows[static_cast<size_t>(row.group)].push_back(HelpRow{row.key, row.text});
  }
  // Each section's span views the matching vector in the same table, so the spans stay valid only
  // while those vectors do; help_table keeps them in a function-local static built on the first
  // call.
  for (size_t i = 0; i < table.sections.size(); ++i) table.sections[i] = HelpSection{kSectionTitles[i], table.rows[i]};
  return table;
}

const HelpTable& help_table() {
  static const HelpTable table = build_table();
  return table;
}

constexpr uint16_t kBoxWidth = 78;
constexpr uint16_t kBoxHeight = 44;
constexpr uint16_t kKeyColumn = 15;

}  // namespace

std::span<const HelpSection> help_sections() { return help_table().sections; }

void help_section(Buffer& buf, const Rect& area, const HelpSection& section) {
  const Style key_style{.fg = palette::kTitle, .bold = true};
  Paragraph p;
  p.lines.push_back(Line(fmt::format("── {} ──", section.title), palette::text));
  for (const HelpRow& row : section.rows) {
    // Two blanks of indent, then the key left-aligned in kKeyColumn columns so the descriptions
    // line up.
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
  block.title = Line(" ? ", palette::accent);
  block.title.push("DROX KEYBINDINGS", palette::title_bold).push(" ");
  block.border_style = palette::accent;
  block.render(buf, box);
  // Later bands shrink first when the box is short: an inner height of 30 gives 20, 10, 0, 0 and 0
  // rows, so the ICE and modal sections and the hint disappear.
  const auto bands = split(block.inner(box), Direction::Vertical,
                           {Constraint::length(20), Constraint::length(10), Constraint::length(8),
                            Constraint::length(3), Constraint::min(0)});
  const auto sections = help_sections();
  for (size_t i = 0; i < sections.size(); ++i) help_section(buf, bands[i], sections[i]);
  Line hint("[?] / [Esc] ", palette::title_bold);
  hint.push("close help", palette::muted);
  render_line(buf, bands[4], hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
