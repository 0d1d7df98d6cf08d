#pragma once
// The SUBNETS tab: every subnet the console's node knows, in ascending id, with its parent,
// depth, member count, the health of the members the state copy knows, whether the aggregator
// serves it and whether it is the node's own subnet. The cursor row is marked "▶"; the table
// scrolls to keep the cursor in view and the title counts the rows above and below the window.
// The rows come from the App's per-tick subnet cache; drawing changes nothing else.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "src/adapter/qel/mesh/node/node_views.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// The PARENT text of an id: its parent's text ("global" for a first-level id), "—" for global.
std::string subnet_parent_text(subnet::SubnetId id);

// "{healthy}/{found}" over the members the node map holds: alert when one is Unreachable, else
// warn when one is Degraded or lacks a health, else accent; "—" (muted) when none is found.
widgets::Span subnet_health_cell(const std::vector<uint64_t>& members, const std::map<uint64_t, grivix::NodeView>& nodes);

void render_subnets_empty(widgets::Buffer& buf, const widgets::Rect& area);

// What the table is drawn from. `local`: the node's own subnet, none without a node.
struct SubnetsView {
  std::optional<subnet::SubnetId> local;
  std::vector<mesh::SubnetRow> rows;
  std::set<subnet::SubnetId> aggregated;
  bool has_node = false;
};
void render_subnets_tab(widgets::Buffer& buf, const widgets::Rect& area, const SubnetsView& view,
                        const std::map<uint64_t, grivix::NodeView>& nodes, uint64_t cursor);

void render_subnets(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
