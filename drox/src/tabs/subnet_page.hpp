#pragma once
// The subnet page, drawn in place of the tab body while it is open: a SUBNET summary (depth,
// parent, member count, whether it is the node's own subnet, the members' health) over the
// MEMBERS list, the page's members that the state copy knows drawn as NODES rows (the console's
// own node with its own record). Members and health are read afresh at every frame; drawing
// changes nothing.

#include "drox/src/app.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace qel::drox::tabs {

void render_subnet_summary(widgets::Buffer& buf, const widgets::Rect& area, const SubnetPage& page,
                           const std::map<uint64_t, grivix::NodeView>& nodes);

// What the MEMBERS list draws when some member is in the state copy: its title, the rows (the
// found members in member order, the local node with `local_record`), the clamped cursor, and the
// self row's maintenance code.
struct SubnetMembers {
  widgets::Line title;
  std::vector<std::pair<uint64_t, grivix::NodeView>> rows;
  uint64_t cursor = 0;
  uint64_t self_id = 0;
  uint8_t self_maint = 0;
};
SubnetMembers subnet_members(const SubnetPage& page, const std::vector<uint64_t>& found,
                             const grivix::GrivixStateSnapshot& state, const grivix::NodeView& local_record,
                             uint64_t local_node_id);

void render_subnet_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
