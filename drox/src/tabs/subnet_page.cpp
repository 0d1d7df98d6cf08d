/*
 * Draws the subnet page: a seven-row SUBNET summary over a MEMBERS list that reuses the NODES
 * table. `render_subnet_page` reads the open page from the App and asks the App which members the
 * state copy holds. It then shows one of two empty panels or the list, passing `subnet_members`'
 * title, rows and clamped cursor to `render_nodes_tab`. The local node's row uses the App's local
 * record rather than an entry from the state map.
 */
#include "drox/src/tabs/subnet_page.hpp"

#include "drox/src/tabs/nodes.hpp"
#include "drox/src/tabs/subnets.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;


}  // namespace

// The summary block's title carries the subnet id in bold. The body has three lines: depth and
// parent, member count and whether the subnet is local, and the health cell.
void render_subnet_summary(widgets::Buffer& buf, const widgets::Rect& area, const SubnetPage& page,
                           const std::map<uint64_t, grivix::NodeView>& nodes) {
  const subnet::SubnetId id(page.subnet);
  widgets::Block block = titled_panel("SUBNET");
  block.title.push("    ", palette::dim);
  block.title.push(id.text(), Style{.fg = palette::kText, .bold = true});
  block.render(buf, area);
  const widgets::Rect inner = block.inner(area);

  Line depth("  depth:   ", palette::dim);
  depth.push(fmt::format("{}", id.depth()), palette::text);
  depth.push("    parent:   ", palette::dim);
  depth.push(subnet_parent_text(id), palette::text);
  Line members("  members: ", palette::dim);
  members.push(fmt::format("{}", page.members.size()), palette::text);
  members.push("    local:    ", palette::dim);
  // Whether the subnet is the console's own comes from `page.is_local`, not from the member list.
  if (page.is_local) {
    members.push("yes", palette::accent);
  } else {
    members.push("no", palette::muted);
  }
  Line health("  health:  ", palette::dim);
  // Health counts only the members the node map holds, so it can read "2/3" beside a member count
  // of 5.
  health.spans.push_back(subnet_health_cell(page.members, nodes));
  widgets::Paragraph{{std::move(depth), std::move(members), std::move(health)}}.render(buf, inner);
}

SubnetMembers subnet_members(const SubnetPage& page, const std::vector<uint64_t>& found,
                             const grivix::GrivixStateSnapshot& state, const grivix::NodeView& local_record,
                             uint64_t local_node_id) {
  SubnetMembers out;
  const uint64_t n = found.size();
  // The cursor is clamped to the found rows. With `page.cursor` 9 and 4 found it becomes 3, and
  // with none found it is 0.
  out.cursor = n == 0 ? 0 : std::min<uint64_t>(page.cursor, n - 1);
  out.self_id = local_node_id;
  // The self row's maintenance code is the index of `state.maintenance`.
  out.self_maint = state.maintenance.index();
  out.title = Line("▶ ", palette::accent);
  out.title.push("MEMBERS", palette::title_bold);
  // The title compares found with tagged members and shows a 1-based position, for example "3 of 5
  // in snapshot    2/3", or 0/n with no rows.
  out.title.push(fmt::format("    {} of {} in snapshot", n, page.members.size()), palette::dim);
  out.title.push(fmt::format("    {}/{}", n == 0 ? 0 : out.cursor + 1, n), palette::muted);
  out.rows.reserve(n);
  for (uint64_t id : found) {
    if (id == local_node_id) {
      out.rows.emplace_back(id, local_record);
    } else {
      // `found` may only list the local id or ids present in `state.nodes`. For any other id, `at`
      // throws `std::out_of_range`.
      out.rows.emplace_back(id, state.nodes.at(id));
    }
  }
  return out;
}

void render_subnet_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // Precondition: a subnet page is open. The optional is dereferenced without a check.
  const SubnetPage& page = *app.subnet_page;
  const auto [summary, rest] =
      widgets::split(area, widgets::Direction::Vertical, {Constraint::length(7), Constraint::min(0)});
  render_subnet_summary(buf, summary, page, app.state().nodes);

  const uint64_t count = page.members.size();
  const std::vector<uint64_t> found = app.subnet_members_in_snapshot(page);
  // An empty tag list and tagged members missing from the snapshot get separate panels. Both leave
  // the summary drawn above them.
  if (count == 0) {
    render_empty_panel(buf, rest, "MEMBERS", "0 nodes", "no peers in this subnet",
                         "the subnet appears in the snapshot but no node id was tagged with it");
    return;
  }
  if (found.empty()) {
    render_empty_panel(buf, rest, "MEMBERS", fmt::format("{} not in snapshot", count),
                         "subnet members are tagged but absent from the snapshot",
                         "common under demo fixtures or when the snapshot hasn't seen those peers yet");
    return;
  }
  // The local record is fetched only when the local node is among the found members. Otherwise a
  // default `NodeView` is passed and never read.
  const bool has_self = std::find(found.begin(), found.end(), app.local_node_id) != found.end();
  const grivix::NodeView local = has_self ? app.local_record() : grivix::NodeView{};
  SubnetMembers members = subnet_members(page, found, app.state(), local, app.local_node_id);
  render_nodes_tab(buf, rest, std::move(members.title), members.rows, members.cursor, true, members.self_id,
                   members.self_maint, app);
}

}  // namespace qel::drox::tabs
